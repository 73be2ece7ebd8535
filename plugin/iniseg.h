// TIniSeg: the configuration plug-in's access to a protected INI file
// through the ruxal library, which the plug-in carries as a byte image.
//
// Construction writes the image into a new private file (mode 0600, name
// not guessable) in the temporary directory, loads it, binds its seven
// functions, deletes the file again, and opens the protected file. What
// goes wrong is shown to the operator:
//   the image cannot be written       message 690 (temporary directory), then 309;
//   the library will not load or bind message 311;
//   the library is not loaded         handle -1000, message 309 with the code;
//   the file will not open            message 310 with the path and the code.
// A failed object stays usable: reads give "", writes fail.
//
// Reads take no lock; a write, and the close and reopen of the file that
// follows it, are serialised by the object's lock. Each object loads its
// own copy of the library and unloads it when destroyed.
#pragma once

#include "ruxal.h"

#include <atomic>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// What TIniSeg shows the operator (the plug-in's interface provides it).
class IniSegUi {
public:
    virtual ~IniSegUi() = default;
    virtual void beep() = 0;
    virtual void show_message(std::string_view title, std::string_view text) = 0;
};

// Where the library comes from and where its copy goes.
struct IniSegSetup {
    std::span<const unsigned char> image;   // the library; empty: RuxalBytes()
    std::string temp_dir;                   // empty: ExtractTempDir()
    std::string app_title = "Configurador Valmoro.";
};

class TIniSeg {
public:
    static constexpr short kNotLoaded = -1000;
    static constexpr std::size_t kMaxRead = 255;   // longest value LerString returns

    TIniSeg(std::string_view path, std::string_view access_key, IniSegUi& ui, IniSegSetup setup = {});
    ~TIniSeg();
    TIniSeg(const TIniSeg&) = delete;
    TIniSeg& operator=(const TIniSeg&) = delete;

    // The value of key in section; "" when missing or the file is not open.
    // The third text is kept for callers of the library's older interface;
    // the read is bounded by the real buffer size whatever it holds.
    std::string LerString(std::string_view section, std::string_view key, std::string_view third = {});
    // Writes the value into the protected file and reopens it; true on success.
    bool EscreverString(std::string_view section, std::string_view key, std::string_view value);
    // Replaces list with the file's section names; their number, or -1.
    int LerSections(std::vector<std::string>& list);

    // $TMPDIR, else /tmp.
    static std::string ExtractTempDir();

    bool Load_RUXAL_DLL();
    void UnLoad_RUXAL_DLL();

    short handle() const { return handle_; }
    bool loaded() const { return module_ != nullptr; }

private:
    enum class LoadResult { loaded, no_temp_file, not_loadable };
    LoadResult load();
    void report(int message, std::string_view title, std::string_view arg1 = {}, long arg2 = 0);

    std::string path_;
    std::string key_;
    IniSegUi& ui_;
    IniSegSetup setup_;
    std::atomic<short> handle_{kNotLoaded};
    std::mutex write_lock_;

    void* module_ = nullptr;
    RuxalConvertFn ruxal_ = nullptr;
    RuxalConvertFn op_mem_ = nullptr;
    RuxalOpenFn abrir_ = nullptr;
    RuxalCloseFn fechar_ = nullptr;
    RuxalReadVarFn ler_var_ = nullptr;
    RuxalReadSecsFn ler_secs_ = nullptr;
    RuxalWriteFn escrever_ = nullptr;
};
