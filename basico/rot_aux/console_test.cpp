/*
 * Tests the console routines by writing to temporary files and capturing traces. contents reads
 * back what a stream received. TraceCapture resets the trace registry and records each operator
 * message as "function|text". The tests check the TQTRACE switch, the exact escape sequences of
 * the status row and the byte-dump format. fatal_exit is checked with a recording exit function
 * and, in death tests, by whether the process really ends.
 */
#include "rot_aux/console.h"

#include "rot_arqs/trace.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace taq {
namespace {

std::string contents(std::FILE* f)
{
    // The flush makes ftell give the full written length. rewind then moves back so fread reads
    // from the start, and resize keeps only the bytes fread returned.
    std::fflush(f);
    std::string s(static_cast<std::size_t>(std::ftell(f)), '\0');
    std::rewind(f);
    s.resize(std::fread(s.data(), 1, s.size(), f));
    return s;
}

// Traces seen while the object lives: (function, text) of operator messages.
class TraceCapture {
public:
    TraceCapture()
    {
        // Reset first so that handlers added earlier do not take part. The destructor resets again
        // so the handler holding this object goes with it.
        TraceRegistry::instance().reset();
        TraceHandler h;
        h.callback = [this](const TraceMessage& m) {
            // Keeps only messages whose first component is an EscreveMensagem and that have a
            // second component naming the function.
            if (!m.chain.empty() && m.chain[0].tag == TraceTag::EscreveMensagem && m.chain.size() > 1) {
                seen.push_back(m.chain[1].function + "|" + m.chain[0].text);
            }
            return 0;
        };
        TraceRegistry::instance().add(std::move(h));
    }
    ~TraceCapture() { TraceRegistry::instance().reset(); }
    std::vector<std::string> seen;
};

TEST(ConsoleTest, TqtraceIsOnOnlyForExactlyOn)
{
    struct Case {
        const char* value;
        bool on;
    } cases[] = {
        {"ON", true},     {nullptr, false}, {"", false},        {"on", false},       {"On", false},
        {"ON ", false},   {" ON", false},   {"ONX", false},     {"OFF", false},      {"ONONONONON", false},
    };
    // On failure the value is streamed so the failing case is named. A null value prints
    // "(unset)".
    for (const Case& c : cases) EXPECT_EQ(tqtrace_value_on(c.value), c.on) << (c.value ? c.value : "(unset)");

    // TQTRACE is saved so it can be restored at the end, leaving the process environment as it was
    // found.
    const char* old = std::getenv("TQTRACE");
    std::string saved = old ? old : "";
    setenv("TQTRACE", "ON", 1);
    EXPECT_TRUE(tqtrace_on());
    unsetenv("TQTRACE");
    EXPECT_FALSE(tqtrace_on());
    // Restored only when it was set. When it was unset, the unsetenv above already left it that
    // way.
    if (old) setenv("TQTRACE", saved.c_str(), 1);
}

TEST(ConsoleTest, StatusLineIsDrawnOnlyWithConsoleTracingButAlwaysTraced)
{
    TraceCapture trace;
    std::FILE* out = std::tmpfile();
    env_lin_status("Falha na fila", true, out);
    const std::string blanks(80, ' ');
    // Expected bytes: blank from column 0, message at column 1, blank again. No newline is
    // written.
    EXPECT_EQ(contents(out), "\033[22;0H" + blanks + "\033[22;1H>> ERRO: Falha na fila. Digite Enter.\033[22;0H" + blanks);
    std::fclose(out);

    out = std::tmpfile();
    // The line break inside the text must reach the console as a space.
    env_lin_status("disk I/O error\n[prods.db]", true, out);
    EXPECT_EQ(contents(out), "\033[22;0H" + blanks + "\033[22;1H>> ERRO: disk I/O error [prods.db]. Digite Enter.\033[22;0H" + blanks)
        << "one line";
    std::fclose(out);

    out = std::tmpfile();
    env_lin_status("Sem console", false, out);
    EXPECT_EQ(contents(out), "");
    std::fclose(out);
    // The trace keeps the line break, and it includes the call that drew nothing.
    EXPECT_EQ(trace.seen, (std::vector<std::string>{"env_lin_status|Falha na fila",
                                                    "env_lin_status|disk I/O error\n[prods.db]",
                                                    "env_lin_status|Sem console"}));
}

TEST(ConsoleTest, ConsistencyDumpPrintsLabelAndBytes)
{
    std::FILE* out = std::tmpfile();
    const unsigned char bytes[] = {0x01, 0xab, 0xff, 0x00};
    consistency_dump("MSG PDV ERRADO", bytes, sizeof bytes, out);
    consistency_dump("TRN INDEFINIDA", nullptr, 0, out);
    // The null, zero-length dump still prints its label and an empty byte line.
    EXPECT_EQ(contents(out), "Erro Consistencia: MSG PDV ERRADO\n01  ab  ff  00  \nErro Consistencia: TRN INDEFINIDA\n\n");
    std::fclose(out);
}

// -1 marks "not called", and it is reset before each call.
int g_exit_code = -1;
void record_exit(int code) { g_exit_code = code; }

TEST(ConsoleTest, FatalExitShowsTheCodesTextAndEndsWithTheCode)
{
    const char* texts[] = {
        "ERRO: Open do arquivo de log de transacoes",      "ERRO: Criacao do arquivo de log de transacoes",
        "ERRO: Leitura do arquivo de log de transacoes",   "ERRO: Gravacao do arquivo de log de transacoes",
        "ERRO: Alteracao do arquivo de log de transacoes", "ERRO: Close do arquivo de log de transacoes",
        "ERRO: Open do arquivo de erros",                  "ERRO: Gravacao do arquivo de erros",
        "ERRO: Criacao do Semaforo",
    };
    for (int code = 1; code <= 9; ++code) {
        TraceCapture trace;
        g_exit_code = -1;
        // record_exit returns instead of ending the process, so all nine codes are checked in one
        // run.
        fatal_exit(code, &record_exit);
        EXPECT_EQ(g_exit_code, code);
        EXPECT_EQ(trace.seen, (std::vector<std::string>{std::string("env_lin_status|") + texts[code - 1]}));
    }
    // Codes just outside both ends of the range, and further out.
    for (int code : {0, 10, -1, 52}) {
        TraceCapture trace;
        g_exit_code = -1;
        fatal_exit(code, &record_exit);
        EXPECT_EQ(g_exit_code, -1) << code;
        EXPECT_TRUE(trace.seen.empty()) << code;
    }
}

TEST(ConsoleDeathTest, FatalExitEndsTheProcess)
{
    // Runs in a child process. The default exit_fn ends it with the code itself.
    EXPECT_EXIT(fatal_exit(9), ::testing::ExitedWithCode(9), "");
    // fatal_exit(12) must return, so the block goes on to exit with 77.
    EXPECT_EXIT(
        {
            fatal_exit(12);
            std::exit(77);
        },
        ::testing::ExitedWithCode(77), "");
}

}  // namespace
}  // namespace taq
