/*
 * Draws an error on a fixed console row, dumps bytes for consistency errors, and maps fatal
 * framework codes to texts before ending the process. fatal_exit looks up the text with
 * fatal_exit_text, shows it through env_lin_status, then calls the exit function. env_lin_status
 * writes to the stream only when the switch it is given is on, and passes every text to qx_trace.
 * The cursor helpers flush after each write so the escape sequences and the blanks reach the
 * terminal in order.
 */
#include "rot_aux/console.h"

#include "rot_arqs/operator_text.h"
#include "rot_arqs/trace.h"

#include <cstdlib>
#include <cstring>
#include <string>

namespace taq {

namespace {

// Row given to the cursor sequence for the status line. kStatusWidth spaces blank it.
constexpr unsigned kStatusRow = 22;
constexpr int kStatusWidth = 80;

// Indexed by code - 1, so code 1 is the first entry and code 9 the last. The 1-9 bound in
// fatal_exit_text must follow the entry count.
constexpr const char* kFatalTexts[] = {
    "ERRO: Open do arquivo de log de transacoes",
    "ERRO: Criacao do arquivo de log de transacoes",
    "ERRO: Leitura do arquivo de log de transacoes",
    "ERRO: Gravacao do arquivo de log de transacoes",
    "ERRO: Alteracao do arquivo de log de transacoes",
    "ERRO: Close do arquivo de log de transacoes",
    "ERRO: Open do arquivo de erros",
    "ERRO: Gravacao do arquivo de erros",
    "ERRO: Criacao do Semaforo",
};

void move_to(std::FILE* out, unsigned row, unsigned col)
{
    // ANSI cursor-position sequence, row first, then column.
    std::fprintf(out, "\033[%u;%uH", row, col);
    std::fflush(out);
}

void blank_line(std::FILE* out)
{
    // An empty string padded to kStatusWidth, so 80 spaces overwrite whatever the row held.
    std::fprintf(out, "%*s", kStatusWidth, "");
    std::fflush(out);
}

}  // namespace

bool tqtrace_value_on(const char* value)
{
    if (!value) return false;
    // Nine zeroed bytes, so a copy of 8 characters is still terminated.
    char buf[9] = {};
    // Reads at most 8 characters. For "ONONONONON", n is 8 and value[8] is checked next.
    std::size_t n = strnlen(value, 8);
    std::memcpy(buf, value, n);
    // A longer value is not "ON" whatever its first 8 characters are.
    if (n == 8 && value[8] != '\0') return false;
    return std::strcmp(buf, "ON") == 0;
}

bool tqtrace_on() { return tqtrace_value_on(std::getenv("TQTRACE")); }

void env_lin_status(std::string_view text) { env_lin_status(text, tqtrace_on(), stdout); }

void env_lin_status(std::string_view text, bool console_on, std::FILE* out)
{
    // A null stream draws nothing, but the trace below still runs.
    if (console_on && out) {
        // The status row is one line: a line break in the text would draw
        // over the rows below it.
        const std::string t = one_line(text);
        // The row is blanked, the message is written from column 1, and the row is blanked again,
        // in that order.
        move_to(out, kStatusRow, 0);
        blank_line(out);
        move_to(out, kStatusRow, 1);
        std::fprintf(out, ">> ERRO: %s. Digite Enter.", t.c_str());
        std::fflush(out);
        move_to(out, kStatusRow, 0);
        blank_line(out);
    }
    // Traced with the text as given, line breaks included, whether or not the console showed it.
    qx_trace(kConsoleContext, "env_lin_status", __FILE__, __LINE__, text);
}

void consistency_dump(std::string_view label, const void* data, std::size_t length, std::FILE* out)
{
    if (!out) return;
    // Copied because %s needs a terminated string, and a string_view need not have one.
    const std::string l(label);
    std::fprintf(out, "Erro Consistencia: %s\n", l.c_str());
    const auto* p = static_cast<const unsigned char*>(data);
    // A null data pointer prints no bytes, only the newline. For {0x01, 0xab} the line is "01  ab
    // ".
    for (std::size_t i = 0; p && i < length; ++i) std::fprintf(out, "%02x  ", p[i]);
    std::fputc('\n', out);
    std::fflush(out);
}

const char* fatal_exit_text(int code)
{
    // The range matches the nine entries of kFatalTexts.
    if (code < 1 || code > 9) return nullptr;
    return kFatalTexts[code - 1];
}

void exit_process(int code) { std::exit(code); }

void fatal_exit(int code, ExitFunction exit_fn)
{
    const char* text = fatal_exit_text(code);
    // An unknown code returns without tracing or exiting, so the caller carries on.
    if (!text) return;
    env_lin_status(text);
    // With a null exit_fn the text is still shown and traced, and the call returns.
    if (exit_fn) exit_fn(code);
}

}  // namespace taq
