// Console routines for a module started by hand: the status line, the
// consistency dump and the fatal exit. The console receives escape
// sequences only when console tracing (TQTRACE=ON) is on; every status text
// also goes to the trace.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string_view>

namespace taq {

// Context name of these routines' traces.
constexpr const char* kConsoleContext = "ROT_AUX";

// True when value (an environment value, may be null) is exactly "ON"; at
// most 8 characters of it are read.
bool tqtrace_value_on(const char* value);
// The TQTRACE switch of the environment.
bool tqtrace_on();

// Shows ">> ERRO: <text>. Digite Enter." on row 22 of the console when
// TQTRACE is on, and in every case sends the text as a trace call (function
// "env_lin_status").
void env_lin_status(std::string_view text);
// The same with the switch and the stream given.
void env_lin_status(std::string_view text, bool console_on, std::FILE* out);

// Prints "Erro Consistencia: <label>\n", each byte as "%02x  ", a newline,
// and flushes; to the standard output unless out is given.
void consistency_dump(std::string_view label, const void* data, std::size_t length, std::FILE* out = stdout);

// Text of a fatal framework error (codes 1-9); null for any other code.
const char* fatal_exit_text(int code);

using ExitFunction = void (*)(int);
// Ends the process with std::exit.
[[noreturn]] void exit_process(int code);

// Fatal framework error: for codes 1-9 shows the code's text through
// env_lin_status and ends the process with that code (through exit_fn, which
// tests replace); any other code does nothing.
void fatal_exit(int code, ExitFunction exit_fn = &exit_process);

}  // namespace taq
