// Framework start-up: the record a module fills in main and hands over with
// its size, and the start-up that checks it, answers --version, makes the
// switch's base directory current and remembers what crash reports need.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

struct QX_BASICO_META {
    const char* version = "";
    const char* description = "";
    const char* mode = "";
    const char* build_id = "";
    const char* build_date = "";      // YYYYMMDD
    const char* architecture = "";
    const char* operating_system = "";
    const char* compiler = "";
    const char* company_name = "";
    const char* legal_copyright = "";
    const char* legal_trademark = "";
    std::int32_t module_kind = 0;
    std::int32_t argc = 0;
    std::int32_t module_number = 0;
    char** argv = nullptr;
    std::int32_t* trace_flag_out = nullptr;
};

namespace taq {

// What the framework start-up leaves for the rest of the process.
struct FrameworkInfo {
    int module_number = 0;
    int start_minutes = 0;       // 60 * hour + minute at start
    std::string base_dir;        // the directory made current
    std::string crash_dump;      // "erro/<module name>.dmp"
    std::string build_tag;       // "<architecture>_r(<build id>)"
    bool console_trace = false;  // TQTRACE is exactly "ON"
};

// The description block printed by -v / --version.
std::string version_block(const QX_BASICO_META& meta);

// True when an argument after the program name is exactly "-v" or "--version".
bool wants_version(int argc, char** argv);

// The base directory: TAQEL_DIR, or "/Taqel" when unset or empty.
std::string taqel_base_dir();

// Makes the base directory current (BT_TaqelPathChdir); returns a QX_ status.
int BT_TaqelPathChdir(std::string* dir_out = nullptr);

// Name of the module for a module number, as the switch's registry knows it.
std::string module_name(int module_number);

// The start-up proper. Returns -1 when the process goes on (info filled), or
// the exit code the process must end with (0 after --version, 1 on errors),
// having printed or traced what the user must see.
int basico_startup(const QX_BASICO_META& meta, std::size_t size, FrameworkInfo& info);

// Calls basico_startup and ends the process when it returns an exit code.
FrameworkInfo QX_BasicoInicializaInterno(const QX_BASICO_META& meta, std::size_t size);

}  // namespace taq
