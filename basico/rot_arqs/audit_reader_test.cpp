/*
 * Tests the reader against audit files written by AuditFile in a temporary directory that is also
 * the working directory, with a manual clock so that record times are known. write_sample produces
 * three records of different kinds. The cases split kind-0 suffixes, then cut or corrupt the third
 * record and check that the reader returns exactly the good records and the expected end. When
 * TAQAUDIT_PATH is defined, the command-line tool is run through the shell and its exit status and
 * output are checked, and payload judging is tested kind by kind.
 */
#include "rot_arqs/audit_reader.h"

#include "qx_inifile.h"
#include "rot_arqs/audit_file.h"
#include "rot_arqs/audit_test_util.h"
#include "temp_dir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <sys/wait.h>

namespace taq {
namespace {

using testing_audit::fixed_key;
using testing_audit::payload_text;
using testing_audit::read_back;

class AuditReaderTest : public ::testing::Test {
protected:
    // chdir_ is built from dir_, so dir_ must stay declared before it. The clock is fixed and the
    // ini cache cleared so that every test starts from the same state.
    AuditReaderTest() : chdir_(dir_.path())
    {
        clock_.set_local(2024, 6, 4, 14, 35, 7);
        qx::ini::clear_cache();
    }
    // Three records: a kind-0 text with its suffix, a PDV request, a host frame.
    std::string write_sample()
    {
        AuditFile audit(clock_, 52, fixed_key());
        EXPECT_EQ(audit.start(), QX_OK);
        const std::string text = "Versao ativada";
        // The source suffix is passed separately from the text; text() and source() must split it
        // apart again when the record is read back.
        EXPECT_EQ(audit.write(kAuditText, text.data(), text.size(), nullptr, 0, "@c:VALMORO,f:main,l:61"), QX_OK);
        // The length is given explicitly because the bytes start with a NUL, where a constructor
        // taking only a C string would stop.
        const std::string req("\x00\x03\x01\x05TERM0001", 12);
        EXPECT_EQ(audit.write(kAuditPdvRequest, req.data(), req.size(), nullptr, 0), QX_OK);
        const std::string frame = "0210 resposta do host";
        EXPECT_EQ(audit.write(kAuditHostFrame, frame.data(), frame.size(), nullptr, 0), QX_OK);
        return audit.path();
    }

    testsupport::TempDir dir_;
    testsupport::ScopedChdir chdir_;
    qx::ManualClock clock_;
    testing_audit::RegistryReset registry_;
};

TEST_F(AuditReaderTest, SplitsKindZeroTextFromItsSourceSuffix)
{
    // Cases cover a '@' inside the text, a valid-looking " @c:" followed by a later suffix (the
    // last one wins), a suffix at offset 0, a trailing '@' with nothing after it, and the empty
    // payload.
    struct Case {
        std::string payload, text, source;
    } cases[] = {
        {"Erro na Log @c:NBIBLLOG,f:x,l:1", "Erro na Log", "@c:NBIBLLOG,f:x,l:1"},
        {"mail a @b.com @f:envia", "mail a @b.com", "@f:envia"},
        {"texto com @c: no meio @l:12", "texto com @c: no meio", "@l:12"},
        {"sem sufixo", "sem sufixo", ""},
        {" @s:a.cpp", "", "@s:a.cpp"},
        {"termina em @", "termina em @", ""},
        {"", "", ""},
    };
    for (const Case& c : cases) {
        std::string t, s;
        split_source_suffix(c.payload, t, s);
        EXPECT_EQ(t, c.text) << c.payload;
        EXPECT_EQ(s, c.source) << c.payload;
    }
}

TEST_F(AuditReaderTest, StopsAtATruncatedOrDamagedRecordAfterTheGoodOnes)
{
    const std::string path = write_sample();
    const std::string whole = dir_.read(path);
    auto all = read_back(path);
    ASSERT_EQ(all.records.size(), 3u);
    EXPECT_EQ(all.records[0].text(), "Versao ativada");
    EXPECT_EQ(all.records[0].source(), "@c:VALMORO,f:main,l:61");
    // Offset of the third record's length field; every corruption below is placed relative to it,
    // leaving the first two records intact.
    const std::size_t third = all.records[2].offset;

    // The cuts at size - 3, third + 5 and third + 1 end the file inside the payload, the head and
    // the length field. "\x05\x00" overwrites the third length with 5, and "\xff\xff" with 65535,
    // which runs past the end. The time case replaces the eight bytes after the length field with
    // non-digits. The garbage case's length bytes give 0x0201 = 513, which passes the length
    // check, so its Damaged comes from the time check.
    struct Case {
        const char* name;
        std::string bytes;
        std::size_t good;
        AuditReadResult end;
    } cases[] = {
        {"cut inside the last payload", whole.substr(0, whole.size() - 3), 2, AuditReadResult::Truncated},
        {"cut inside the last head", whole.substr(0, third + 5), 2, AuditReadResult::Truncated},
        {"cut inside the length field", whole.substr(0, third + 1), 2, AuditReadResult::Truncated},
        {"length below 9", whole.substr(0, third) + std::string("\x05\x00", 2) + whole.substr(third + 2), 2,
         AuditReadResult::Damaged},
        {"time that is not a time", whole.substr(0, third + 2) + "xx:yy:zz" + whole.substr(third + 10), 2,
         AuditReadResult::Damaged},
        {"length beyond the end", whole.substr(0, third) + std::string("\xff\xff", 2) + whole.substr(third + 2), 2,
         AuditReadResult::Truncated},
        {"garbage from the start", std::string("\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c", 12), 0,
         AuditReadResult::Damaged},
        {"empty file", "", 0, AuditReadResult::End},
    };
    for (const Case& c : cases) {
        // Each case's bytes are written under the audit file's relative name and read back through
        // path.
        dir_.write("audit/06041435.052", c.bytes);
        auto back = read_back(path);
        EXPECT_EQ(back.records.size(), c.good) << c.name;
        EXPECT_EQ(back.end, c.end) << c.name;
        if (c.end != AuditReadResult::End) {
            // Every failure message must carry the offset that describe appends.
            EXPECT_NE(back.problem.find("offset"), std::string::npos) << c.name << ": " << back.problem;
        }
        // Where two records survive, the second still deciphers to the same payload, since its
        // name, offset and time are unchanged.
        if (c.good == 2) EXPECT_EQ(payload_text(back.records[1]), payload_text(all.records[1])) << c.name;
    }
}

#ifdef TAQAUDIT_PATH
// Runs the tool; returns its exit status, with standard output and error.
// With as_nobody (for a test run as root) it runs as the user nobody.
int run_tool(const std::string& args, std::string& out, std::string& err, bool as_nobody = false)
{
    // With as_nobody, setpriv runs the tool with user and group 65534 and no extra groups.
    // Standard error goes to tool.err in the working directory, which is the test's temporary
    // directory.
    const std::string cmd = std::string(as_nobody ? "setpriv --reuid=65534 --regid=65534 --clear-groups " : "") +
                            TAQAUDIT_PATH + " " + args + " 2>tool.err";
    std::FILE* p = ::popen(cmd.c_str(), "r");
    if (!p) return -1;
    out.clear();
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    int status = ::pclose(p);
    std::FILE* e = std::fopen("tool.err", "rb");
    err.clear();
    if (e) {
        while ((n = std::fread(buf, 1, sizeof buf, e)) > 0) err.append(buf, n);
        std::fclose(e);
    }
    // A tool ended by a signal yields -1, as does a failed popen.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(AuditReaderTest, TheToolPrintsRecordsAndFailsOnDamage)
{
    const std::string path = write_sample();
    {
        AuditKey key = fixed_key();
        // The key is written as raw bytes, kAuditKeySize of them, for later --key options to read.
        dir_.write("config/audit.key", std::string(reinterpret_cast<const char*>(key.data()), kAuditKeySize));
    }
    std::string out, err;
    EXPECT_EQ(run_tool("--help", out, err), 0);
    EXPECT_NE(out.find("Usage: taqaudit"), std::string::npos);
    // Running with no arguments is a usage error with exit status 2.
    EXPECT_EQ(run_tool("", out, err), 2);

    ASSERT_EQ(run_tool("--base " + dir_.path() + " " + path, out, err), 0) << err;
    EXPECT_NE(out.find("@0 14:35:07 kind 0 (text)"), std::string::npos) << out;
    EXPECT_NE(out.find("  text:   Versao ativada\n"), std::string::npos) << out;
    EXPECT_NE(out.find("  source: @c:VALMORO,f:main,l:61\n"), std::string::npos) << out;
    // The request's four leading bytes are not printable and show as dots in the text line, while
    // the hex line shows all twelve bytes.
    EXPECT_NE(out.find("  text:   ....TERM0001\n"), std::string::npos) << out;
    EXPECT_NE(out.find("  0000  00 03 01 05 54 45 52 4d 30 30 30 31"), std::string::npos) << out;
    EXPECT_NE(out.find("== 3 records"), std::string::npos) << out;

    // Truncated: what was readable is printed, the exit status says it was not all.
    const std::string whole = dir_.read(path);
    // Dropping the last four bytes cuts the third record, so the first is still printed and the
    // status is 1.
    dir_.write(path, whole.substr(0, whole.size() - 4));
    EXPECT_EQ(run_tool("--key config/audit.key " + path, out, err), 1);
    EXPECT_NE(out.find("Versao ativada"), std::string::npos);
    EXPECT_NE(err.find("truncated"), std::string::npos) << err;

    EXPECT_EQ(run_tool("--key nenhuma.key " + path, out, err), 1);
    EXPECT_NE(err.find("cannot read the audit key"), std::string::npos) << err;

    // Another installation's key, or the file under another name: the
    // payloads are noise, nothing is printed and the status says so.
    dir_.write(path, whole);
    // A key of 32 'x' bytes makes every judged payload fail, giving status 3 with no record
    // summary printed.
    dir_.write("config/outra.key", std::string(32, 'x'));
    EXPECT_EQ(run_tool("--key config/outra.key " + path, out, err), 3);
    EXPECT_NE(err.find("do not decipher with this key"), std::string::npos) << err;
    EXPECT_EQ(out.find("records"), std::string::npos) << out;
    // The right key under another file name fails the same way, since the name is passed to the
    // cipher; the same command without --as then succeeds.
    EXPECT_EQ(run_tool("--key config/audit.key --as 01011200.052 " + path, out, err), 3);
    EXPECT_EQ(run_tool("--key config/audit.key " + path, out, err), 0) << err;

    // A FIFO given as the audit file or the key is refused at once.
    ASSERT_EQ(::mkfifo(dir_.file("fifo").c_str(), 0644), 0);
    EXPECT_EQ(run_tool("--key config/audit.key " + dir_.file("fifo"), out, err), 1);
    EXPECT_NE(err.find(dir_.file("fifo") + ": not a regular file"), std::string::npos) << err;
    EXPECT_EQ(run_tool("--key " + dir_.file("fifo") + " " + path, out, err), 1);
    EXPECT_NE(err.find("cannot read the audit key: " + dir_.file("fifo") + ": not a regular file"), std::string::npos)
        << err;
    // Run by a user who may not read it, the file is "permission denied"
    // (needs root to run the tool as another user).
    if (::geteuid() == 0) {
        // The tree is made readable to all first, so that only the file's own mode 0 keeps nobody
        // out.
        ASSERT_EQ(std::system(("chmod -R a+rX " + dir_.path()).c_str()), 0);
        ASSERT_EQ(::chmod(path.c_str(), 0), 0);
        EXPECT_EQ(run_tool("--key config/audit.key " + path, out, err, true), 1) << err;
        EXPECT_NE(err.find("permission denied: " + path + " (run as root or as a member of group taqel)"),
                  std::string::npos)
            << err;
    }
}

// Judging payloads: what the right key gives passes, noise does not, and
// what cannot be judged does not count.
TEST(AuditKeyJudgeTest, PayloadsArePlausibleByKind)
{
    auto bytes = [](std::string_view s) { return std::vector<std::uint8_t>(s.begin(), s.end()); };
    // Non-printable bytes with a non-digit first byte, so kind 0 and kind 51 both reject them.
    const std::vector<std::uint8_t> noise = {0x9c, 0x13, 0xf0, 0x41, 0x07, 0xd2, 0x88, 0x2e, 0x61, 0x00};
    EXPECT_EQ(audit_payload_plausible(0, bytes("Erro - QX_MsgQueueRead retornou 74 @c:INTERPDV")), 1);
    EXPECT_EQ(audit_payload_plausible(0, noise), 0);
    EXPECT_EQ(audit_payload_plausible(0, bytes("curto")), -1);
    EXPECT_EQ(audit_payload_plausible(48, bytes("ctx:AUDIT,lvl:5")), 1);
    EXPECT_EQ(audit_payload_plausible(48, bytes("xtc:AUDIT,lvl:5")), 0);
    EXPECT_EQ(audit_payload_plausible(51, bytes("0200B22038")), 1);
    EXPECT_EQ(audit_payload_plausible(51, noise), 0);
    // Kinds with no rule, such as 49 and 52, give -1 whatever the bytes.
    EXPECT_EQ(audit_payload_plausible(49, bytes("qualquer coisa")), -1);
    EXPECT_EQ(audit_payload_plausible(52, noise), -1);
}
#endif

}  // namespace
}  // namespace taq
