// The module's version, written here only: the start-up record, the start
// message, the software identification sent to the host and the build's
// project version take it from this file (the top CMakeLists.txt reads the
// #define below).
#pragma once

#define TAQ_MODULE_VERSION "6.2.2.10"

namespace taq {

inline constexpr char kModuleVersion[] = TAQ_MODULE_VERSION;
// The build date of the start-up record, "YYYYMMDD"; --version shows it as
// DD/MM/YYYY.
inline constexpr char kModuleBuildDate[] = "20190604";
// The line that tells the audit file and the trace that the module started.
inline constexpr char kModuleStartMessage[] = "Versao " TAQ_MODULE_VERSION " ativado corretamente...";
// The terminal software identification the host receives (subfield 007 of
// the terminal software bit).
inline constexpr char kTerminalSoftwareId[] = "RAZU" TAQ_MODULE_VERSION;

static_assert(sizeof kModuleBuildDate == 9, "the build date is YYYYMMDD");

}  // namespace taq
