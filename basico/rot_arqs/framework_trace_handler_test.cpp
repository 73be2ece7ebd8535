/*
 * Tests the trace line format and the handler's routing. The tests use a real audit file, a real
 * message writer and a temporary console stream, inside a fresh temporary directory with a manual
 * clock. The fixture registers nothing itself: each test registers the handler with its own
 * thresholds and filter and traces through the global trace functions. The tests then read back
 * the audit records, the message files and the console text.
 */
#include "rot_arqs/framework_trace_handler.h"

#include "qx_inifile.h"
#include "rot_arqs/audit_test_util.h"
#include "temp_dir.h"

#include <gtest/gtest.h>

#include <cstdio>

namespace taq {
namespace {

using testing_audit::fixed_key;
using testing_audit::payload_text;
using testing_audit::read_back;

// Everything written to a stream, read back.
std::string contents(std::FILE* f)
{
    // Flushing first makes ftell equal the number of bytes written. The final seek puts the
    // position back at the end so later output appends.
    std::fflush(f);
    long size = std::ftell(f);
    std::string s(static_cast<std::size_t>(size), '\0');
    std::rewind(f);
    std::size_t n = std::fread(s.data(), 1, s.size(), f);
    s.resize(n);
    std::fseek(f, 0, SEEK_END);
    return s;
}

class FrameworkTraceHandlerTest : public ::testing::Test {
protected:
    // Member order matters here. The registry is reset before and after everything else, the
    // directory exists before chdir_ enters it, and clock_ and console_ are made before the
    // objects that receive them.
    FrameworkTraceHandlerTest()
        : chdir_(dir_.path()), audit_(clock_, 52, fixed_key()), messages_(clock_, 52, "TaqValmoro"),
          console_(std::tmpfile()), handler_(&audit_, &messages_, console_)
    {
        clock_.set_local(2024, 6, 4, 14, 35, 7);
        // The INI cache is cleared so values read in other tests' directories are not reused.
        qx::ini::clear_cache();
    }
    ~FrameworkTraceHandlerTest() override
    {
        // Unregistering before fclose keeps any later trace from writing to a closed console
        // stream.
        handler_.unregister();
        std::fclose(console_);
    }
    std::vector<AuditRecord> records()
    {
        std::string p = audit_.path();
        // An audit file with no path yet yields no records.
        return p.empty() ? std::vector<AuditRecord>{} : read_back(p).records;
    }
    std::string message(int n)
    {
        char name[32];
        std::snprintf(name, sizeof name, "tmp/arq_%04d.msg", n);
        std::string m = dir_.read(name);
        // A file of the wrong size returns "<size>", so a failing check shows the size it got.
        if (m.size() != opmsg::kSize) return "<" + std::to_string(m.size()) + ">";
        // The writer's time stamp is its own concern: the text after it.
        const std::string text = m.substr(8, m.find('\0', 8) - 8);
        return text.size() >= opmsg::kStampSize && text[2] == '/' && text[13] == ':' ? text.substr(opmsg::kStampSize)
                                                                                     : text;
    }
    std::size_t message_count() { return qx::list_wildcard("tmp", "arq_*.msg").size(); }

    testing_audit::RegistryReset registry_;
    testsupport::TempDir dir_;
    testsupport::ScopedChdir chdir_;
    qx::ManualClock clock_;
    AuditFile audit_;
    OperatorMessageWriter messages_;
    std::FILE* console_;
    FrameworkTraceHandler handler_;
};

TEST(TraceLineTest, OneLineWithEveryComponent)
{
    TraceMessage m;
    m.context = "AUDIT";
    m.level = 5;
    m.text = "falhou";
    m.file = "x.cpp";
    m.line = 12;
    auto comp = [](TraceTag tag, const char* text, std::uint64_t size, std::uint64_t old_block, long code,
                   std::uint64_t address) {
        TraceComponent c;
        c.tag = tag;
        c.text = text;
        c.size = size;
        c.old_block = old_block;
        c.code = code;
        c.address = address;
        return c;
    };
    // Src adds nothing; the two Alloc components show the malloc form and the realloc form.
    m.chain = {comp(TraceTag::Src, "", 0, 0, 0, 0),
               comp(TraceTag::Alloc, "", 64, 0, 0, 0),
               comp(TraceTag::Alloc, "", 128, 0x1000, 0, 0),
               comp(TraceTag::Libc, "fopen", 0, 0, 2, 0),
               comp(TraceTag::Win32, "CreateFile", 0, 0, 5, 0),
               comp(TraceTag::Winsock, "recv", 0, 0, 10054, 0),
               comp(TraceTag::Win32Exception, "ACCESS_VIOLATION", 0, 0, 0, 0xdead)};
    EXPECT_EQ(trace_line(m),
              "ctx:AUDIT,lvl:5,msg:\"falhou\",file:x.cpp,line:12,malloc(64),realloc(0x1000,128),"
              "libc:fopen:2,w32:CreateFile:5,winsock:recv:10054,win32exc:ACCESS_VIOLATION:0xdead");

    TraceMessage bare;
    bare.context = "C";
    bare.level = 10;
    bare.file = "only-a-file.cpp";  // no line: no file item
    // A file without a line adds no file item, and a message without text adds no msg item.
    EXPECT_EQ(trace_line(bare), "ctx:C,lvl:10");

    m.text = std::string(300, 't');
    std::string cut = trace_line(m);
    EXPECT_EQ(cut.size(), kTraceLineMax);
    // A 300-character text runs past the 200-character limit, so the line ends inside the quoted
    // text with no closing quote.
    EXPECT_EQ(cut, ("ctx:AUDIT,lvl:5,msg:\"" + std::string(300, 't')).substr(0, kTraceLineMax));
}

TEST_F(FrameworkTraceHandlerTest, OperatorMessagesAndAuditRecordsIgnoreLevels)
{
    ASSERT_GE(handler_.register_into(TraceRegistry::instance()), 0);
    ASSERT_EQ(audit_.start(), QX_OK);

    // Operator-message and audit chains go straight to their writers, whatever the thresholds say.
    qx_trace("VALMORO", "abre_pdv", "companies.cpp", 33, "Empresa aberta");
    EXPECT_EQ(message(0), "Empresa aberta");
    // The operator message makes a message file but no audit record.
    EXPECT_TRUE(records().empty());

    qx_trace_audit("NBIBLLOG", "MensagemEsgotamento", "basico\\nbibllog", 4284, "Esgotamento do NSU");
    auto recs = records();
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].kind, kAuditText);
    EXPECT_EQ(payload_text(recs[0]),
              "Esgotamento do NSU @c:NBIBLLOG,s:basico\\nbibllog,f:MensagemEsgotamento,l:4284");
    EXPECT_EQ(recs[0].text(), "Esgotamento do NSU");
    // An audit text record carries a source suffix built from the context, source file, function
    // and line.
    EXPECT_EQ(recs[0].source(), "@c:NBIBLLOG,s:basico\\nbibllog,f:MensagemEsgotamento,l:4284");
    EXPECT_EQ(message(1), "Esgotamento do NSU");

    // A record of another kind carries no suffix; its status reaches the caller.
    const char frame[] = "0210";
    EXPECT_EQ(qx_audit_record(kAuditHostFrame, frame, 4, nullptr, 0, "AUDIT", "f", "x.cpp", 1), QX_OK);
    EXPECT_EQ(payload_text(records().back()), "0210");
    // Kind 300 is refused with QX_EINVAL, and handle passes that status back to the caller.
    EXPECT_EQ(qx_audit_record(300, frame, 4, nullptr, 0, "AUDIT", "f", "x.cpp", 1), QX_EINVAL);
    // None of these routed messages reaches the console.
    EXPECT_EQ(contents(console_), "");
}

TEST_F(FrameworkTraceHandlerTest, OtherMessagesReachTheOutputsTheirLevelMeets)
{
    ASSERT_GE(handler_.register_into(TraceRegistry::instance()), 0);
    ASSERT_EQ(audit_.start(), QX_OK);

    // The framework's own plain traces (20, 30) pass every threshold of 10.
    qx_trace_plain(20, "PRODTAQEL", "abre", "prod.cpp", 7, "nada");
    qx_trace_plain(30, "PRODTAQEL", "abre", "prod.cpp", 7, "nada");
    EXPECT_EQ(contents(console_), "");
    EXPECT_TRUE(records().empty());
    EXPECT_EQ(message_count(), 0u);

    // Level 10 meets all three thresholds, so the same line goes to the console, to an audit
    // trace-line record and to the first message file.
    qx_trace_plain(10, "PRODTAQEL", "abre", "prod.cpp", 7, "visivel");
    const std::string line = "ctx:PRODTAQEL,lvl:10,msg:\"visivel\",file:prod.cpp,line:7";
    EXPECT_EQ(contents(console_), line + "\n");
    auto recs = records();
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].kind, kAuditTraceLine);
    EXPECT_EQ(payload_text(recs[0]), line);  // no source suffix
    EXPECT_EQ(message(0), line);
}

TEST_F(FrameworkTraceHandlerTest, EachOutputHasItsOwnThresholdAndTheFilterDropsOnlyPlainMessages)
{
    // The thresholds are 30 for the console, 5 for audit and 5 for messages; the filter drops
    // context RUIDO.
    ASSERT_GE(handler_.register_into(TraceRegistry::instance(), 30, 5, 5,
                                      [](const TraceMessage& m) { return m.context != "RUIDO"; }),
              0);
    ASSERT_EQ(audit_.start(), QX_OK);
    // Level 20 meets only the console threshold of 30.
    qx_trace_plain(20, "CTX", "f", "a.cpp", 1, "so console");
    EXPECT_EQ(contents(console_), "ctx:CTX,lvl:20,msg:\"so console\",file:a.cpp,line:1\n");
    EXPECT_TRUE(records().empty());
    EXPECT_EQ(message_count(), 0u);

    // Level 1 meets every threshold, but the filter drops it. The audit record of the same context
    // still passes, because the filter is checked only after the audit and message chains have
    // been routed.
    qx_trace_plain(1, "RUIDO", "f", "a.cpp", 1, "filtrado");
    qx_trace_audit("RUIDO", "f", "a.cpp", 1, "mas registrado");
    EXPECT_EQ(contents(console_), "ctx:CTX,lvl:20,msg:\"so console\",file:a.cpp,line:1\n");
    ASSERT_EQ(records().size(), 1u);
    EXPECT_EQ(records()[0].text(), "mas registrado");
    // The message file holds the audit text too, as in the first routing test.
    EXPECT_EQ(message(0), "mas registrado");
}

TEST_F(FrameworkTraceHandlerTest, AuditFailuresTracedWhileOpeningDoNotDeadlock)
{
    // Thresholds high enough for the audit file's own level-20 traces to
    // come back to the audit file as trace lines.
    ASSERT_GE(handler_.register_into(TraceRegistry::instance(), 30, 30, 30), 0);
    ASSERT_EQ(qx::make_dirs("config"), QX_OK);
    ASSERT_EQ(qx::ini::write_string("config/audit.ini", "Geral", "DiretorioAudit", "bloqueio/audit"), QX_OK);
    // A plain file named bloqueio sits where the configured audit directory's parent should be, so
    // the audit directory cannot be created.
    dir_.write("bloqueio", "a file");
    EXPECT_NE(audit_.start(), QX_OK);
    // The failure arrives as a level-20 trace line with context AUDIT.
    EXPECT_EQ(message(0).rfind("ctx:AUDIT,lvl:20,msg:\"Nao conseguiu criar arquivo de audit.\",file:", 0), 0u)
        << message(0);
    EXPECT_NE(contents(console_).find("Nao conseguiu criar arquivo de audit."), std::string::npos);

    // The next attempt fails inside a handler: its trace is dropped there
    // rather than re-entering the handlers.
    clock_.advance(std::chrono::seconds(300));
    // This write fails inside the handler with QX_EEXIST, and its failure trace is not delivered:
    // the message count stays at the single file left by the failed open.
    EXPECT_EQ(qx_audit_record(kAuditPdvReply, "x", 1, nullptr, 0, "C", "f", "a.cpp", 1), QX_EEXIST);
    EXPECT_EQ(message_count(), 1u);
}

TEST(FrameworkTraceTest, StartUpWiresKeyAuditFileAndMessagesTogether)
{
    testing_audit::RegistryReset registry;
    testsupport::TempDir dir;
    testsupport::ScopedChdir chdir(dir.path());
    qx::ini::clear_cache();
    qx::ManualClock clock;
    clock.set_local(2024, 6, 4, 8, 0, 1);
    {
        // The fresh directory has no key and no enciphered file, so a key is created and the
        // status is QX_OK.
        FrameworkTrace trace(clock, 52, "TaqValmoro");
        EXPECT_EQ(trace.key_status(), QX_OK);
        ASSERT_EQ(trace.start_audit(), QX_OK);
        qx_trace_audit("VALMORO", "main", "main.cpp", 61, "Versao 6.2.2.10 ativado corretamente...");
    }
    // Leaving the scope destroys the handler, which unregisters it.
    EXPECT_EQ(TraceRegistry::instance().size(), 0u);  // unregistered with the object

    AuditKey key;
    // The key file created under config deciphers the audit file written through the framework.
    ASSERT_EQ(AuditKey::load("config/audit.key", key), QX_OK);
    AuditReader reader(key);
    // The audit file name is the clock's month, day, hour and minute, then the module number in
    // three digits: 06040800.052.
    ASSERT_EQ(reader.open("audit/06040800.052"), QX_OK);
    AuditRecord r;
    ASSERT_EQ(reader.next(r), AuditReadResult::Record);
    EXPECT_EQ(r.text(), "Versao 6.2.2.10 ativado corretamente...");
    EXPECT_EQ(r.source(), "@c:VALMORO,s:main.cpp,f:main,l:61");
    EXPECT_EQ(reader.next(r), AuditReadResult::End);
    // The message file begins with the identifier cut to 8 characters, followed by the writer's
    // stamp and then the text.
    EXPECT_EQ(dir.read("tmp/arq_0000.msg").substr(0, 32), "TaqValmo04/06/2024 08:00:01 Vers");
}

}  // namespace
}  // namespace taq
