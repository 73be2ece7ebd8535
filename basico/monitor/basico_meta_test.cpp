/*
 * Tests the start-up pieces: the exact version block for a fixed record, the size check that stops
 * before the command line is read, the TAQEL_DIR default, and a full start-up into a temporary
 * directory across TQTRACE values. EnvGuard restores environment variables, and the last test
 * restores the working directory after each case because start-up changes it for the whole
 * process.
 */
#include "monitor/basico_meta.h"

#include "rot_arqs/trace.h"
#include "temp_dir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace taq {
namespace {

// Module 52 makes the crash dump name "TaqValmoro"; argv points into the caller's vector, which
// must outlive the record.
QX_BASICO_META sample_meta(std::vector<char*>& args)
{
    QX_BASICO_META m;
    m.version = "6.2.2.10";
    m.description = "Modulo Taqel - Valmoro";
    m.mode = "producao";
    m.build_id = "0123456789ab";
    m.build_date = "20190604";
    m.architecture = "x86-32";
    m.operating_system = "windows";
    m.compiler = "msvc9";
    m.company_name = "Empresa";
    m.legal_copyright = "Direitos";
    m.legal_trademark = "Marca";
    m.module_kind = 1;
    m.module_number = 52;
    m.argc = static_cast<int>(args.size());
    m.argv = args.data();
    return m;
}

// Restores an environment variable on scope exit.
class EnvGuard {
public:
    explicit EnvGuard(const char* name) : name_(name)
    {
        const char* v = std::getenv(name);
        // Remembering whether the variable was set lets the destructor tell unset from empty.
        if (v) old_ = v, had_ = true;
    }
    ~EnvGuard()
    {
        if (had_) setenv(name_, old_.c_str(), 1);
        else unsetenv(name_);
    }

private:
    const char* name_;
    std::string old_;
    bool had_ = false;
};

TEST(BasicoStartup, VersionBlockHasTheExactLayout)
{
    std::vector<char*> args;
    QX_BASICO_META m = sample_meta(args);
    // "producao" adds 'p', "20190604" prints as 04/06/2019 and module 52 as "052".
    EXPECT_EQ(version_block(m),
              "Description: Modulo Taqel - Valmoro (0123456789ab; x86-32rp; msvc9; ID:052)\n"
              "Version: 6.2.2.10 - 04/06/2019\nCompany Name: Empresa\nLegal Copyright: Direitos\n"
              "Legal Trademark: Marca\n");
}

TEST(BasicoStartup, WrongRecordSizeEndsWithOneBeforeTheCommandLine)
{
    std::string prog = "taqvalmoro", v = "-v";
    std::vector<char*> args{prog.data(), v.data()};
    QX_BASICO_META m = sample_meta(args);
    std::vector<std::string> traced;
    TraceHandler h;
    h.callback = [&](const TraceMessage& msg) {
        for (const auto& c : msg.chain) {
            if (c.tag == TraceTag::GravaAudit)
                traced.emplace_back(reinterpret_cast<const char*>(c.data), c.length);
            if (c.tag == TraceTag::EscreveMensagem) traced.push_back(c.text);
        }
        return 0;
    };
    int id = TraceRegistry::instance().add(h);
    FrameworkInfo info;
    // "-v" is present yet the result is 1, not 0: the wrong size stops start-up before the command
    // line is read.
    EXPECT_EQ(basico_startup(m, sizeof m - 1, info), 1);
    TraceRegistry::instance().remove(id);
    // The one audited error reaches the handler both as an audit record and as a written message,
    // hence the text twice.
    EXPECT_EQ(traced, (std::vector<std::string>{"ERRO: tamanho incorreto QX_BASICO_META",
                                                "ERRO: tamanho incorreto QX_BASICO_META"}));
}

TEST(BasicoStartup, BaseDirectoryComesFromTaqelDirOrDefaults)
{
    EnvGuard guard("TAQEL_DIR");
    unsetenv("TAQEL_DIR");
    EXPECT_EQ(taqel_base_dir(), "/Taqel");
    // An empty value falls back to the default just as an unset one does.
    setenv("TAQEL_DIR", "", 1);
    EXPECT_EQ(taqel_base_dir(), "/Taqel");
    setenv("TAQEL_DIR", "/srv/taqel", 1);
    EXPECT_EQ(taqel_base_dir(), "/srv/taqel");
}

TEST(BasicoStartup, StartUpEntersTheBaseDirectoryAndReadsTqtrace)
{
    testsupport::TempDir dir;
    EnvGuard g1("TAQEL_DIR"), g2("TQTRACE");
    auto old = std::filesystem::current_path();
    setenv("TAQEL_DIR", dir.path().c_str(), 1);
    std::string prog = "taqvalmoro";
    std::vector<char*> args{prog.data()};
    QX_BASICO_META m = sample_meta(args);
    std::int32_t flag = -1;
    m.trace_flag_out = &flag;
    struct Case {
        const char* tqtrace;
        int flag;
    } cases[] = {{"ON", 1}, {"on", 0}, {"ONN", 0}, {"", 0}, {nullptr, 0}};
    for (const Case& c : cases) {
        if (c.tqtrace) setenv("TQTRACE", c.tqtrace, 1);
        else unsetenv("TQTRACE");
        FrameworkInfo info;
        ASSERT_EQ(basico_startup(m, sizeof m, info), -1);
        EXPECT_EQ(flag, c.flag) << (c.tqtrace ? c.tqtrace : "(unset)");
        EXPECT_EQ(std::filesystem::current_path(), std::filesystem::path(dir.path()));
        EXPECT_EQ(info.crash_dump, "erro/TaqValmoro.dmp");
        EXPECT_EQ(info.build_tag, "x86-32_r(0123456789ab)");
        // Restored after every case so the next one and later tests start from the old directory.
        std::filesystem::current_path(old);
    }
}

}  // namespace
}  // namespace taq
