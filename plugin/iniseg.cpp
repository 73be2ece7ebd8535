/*
 * Gives read and write access to a protected INI file through a library carried as a byte image.
 * load writes the image to a temporary file, opens it with dlopen, binds seven functions and
 * deletes the file; the constructor then opens the protected file into handle_. Reads use that
 * handle; a write goes by path and key and is followed by a reopen. Failures reach the operator as
 * numbered messages through IniSegUi.
 */
#include "iniseg.h"

#include "ruxal_image.h"

#include "qx_file.h"

#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>

namespace {

constexpr std::size_t kValueBuffer = 2025;
constexpr std::size_t kSectionBuffer = 16385;

// The plug-in's message table entries this class shows.
struct Message {
    int number;
    const char* text;
};
constexpr Message kMessages[] = {
    {8, "ATENÇÃO"},
    {309, "ERRO: Está faltando um arquivo de segurança. [CÓDIGO ERRO:%d]"},
    {310, "ERRO: Falha ao tentar abrir o arquivo. [%s] [CÓDIGO ERRO:%d]"},
    {311, "Ruxal não foi montado."},
    {690, "Não foi possível gerar o arquivo temporário no diretório [%s]"},
};

std::string message_text(int number)
{
    for (const Message& m : kMessages)
        if (m.number == number) return m.text;
    return {};
}

// The message with "%s" replaced by text and "%d" by number.
std::string format(std::string text, std::string_view arg, long number)
{
    // Only the first %s and first %d are replaced: report(310, t, "/a.ini", -3) puts the path in
    // the first brackets and -3 in the second.
    if (auto at = text.find("%s"); at != std::string::npos) text.replace(at, 2, arg);
    if (auto at = text.find("%d"); at != std::string::npos) text.replace(at, 2, std::to_string(number));
    return text;
}

}  // namespace

TIniSeg::TIniSeg(std::string_view path, std::string_view access_key, IniSegUi& ui, IniSegSetup setup)
    : path_(path), key_(access_key), ui_(ui), setup_(std::move(setup))
{
    if (setup_.image.empty()) setup_.image = RuxalBytes();
    if (setup_.temp_dir.empty()) setup_.temp_dir = ExtractTempDir();

    const LoadResult loaded = load();
    // A library that would not load or bind is reported as 311, leaving handle_ at kNotLoaded; a
    // temporary file that could not be written was already reported as 690 inside load and falls
    // through to 309 below with code -1000.
    if (loaded == LoadResult::not_loadable) {
        report(311, setup_.app_title);
        return;
    }
    handle_ = loaded == LoadResult::loaded ? abrir_(path_.c_str(), key_.c_str()) : kNotLoaded;
    const short h = handle_;
    if (h >= 0) return;
    ui_.beep();
    if (h == kNotLoaded)
        report(309, setup_.app_title, {}, h);
    else
        report(310, setup_.app_title, path_, h);
}

TIniSeg::~TIniSeg()
{
    const short h = handle_;
    // The file is closed only while the library is loaded, since fechar_ is null otherwise; the
    // key is wiped after unloading.
    if (module_ && h >= 0) (void)fechar_(h);   // always 0 for a valid slot
    handle_ = kNotLoaded;
    UnLoad_RUXAL_DLL();
    qx::secure_zero(key_.data(), key_.size());
}

void TIniSeg::report(int message, std::string_view title, std::string_view arg1, long arg2)
{
    ui_.show_message(title, format(message_text(message), arg1, arg2));
}

std::string TIniSeg::ExtractTempDir()
{
    const char* dir = std::getenv("TMPDIR");
    return dir && *dir ? std::string(dir) : std::string("/tmp");
}

bool TIniSeg::Load_RUXAL_DLL()
{
    const LoadResult r = load();
    if (r == LoadResult::not_loadable) report(311, setup_.app_title);
    return r == LoadResult::loaded;
}

TIniSeg::LoadResult TIniSeg::load()
{
    if (module_) return LoadResult::loaded;
    std::string copy;
    const int fd = qx::make_temp_file(setup_.temp_dir, "~tmp-rx-", ".tmp", copy);
    bool written = fd >= 0 && qx::write_all(fd, setup_.image.data(), setup_.image.size());
    // A failed close also counts as a failed write, and the copy is removed.
    if (fd >= 0 && ::close(fd) != 0) written = false;
    if (!written) {
        if (!copy.empty()) ::unlink(copy.c_str());
        report(690, message_text(8), setup_.temp_dir);
        return LoadResult::no_temp_file;
    }

    // RTLD_NOW resolves the library's symbols here, so unresolved ones fail now rather than at a
    // later call.
    module_ = ::dlopen(copy.c_str(), RTLD_NOW | RTLD_LOCAL);
    // Once loaded (or not), the copy is not needed: nothing is left behind.
    ::unlink(copy.c_str());
    if (!module_) return LoadResult::not_loadable;

    ruxal_ = reinterpret_cast<RuxalConvertFn>(::dlsym(module_, "Ruxal"));
    op_mem_ = reinterpret_cast<RuxalConvertFn>(::dlsym(module_, "OpMem"));
    abrir_ = reinterpret_cast<RuxalOpenFn>(::dlsym(module_, "AbrirArquivo"));
    fechar_ = reinterpret_cast<RuxalCloseFn>(::dlsym(module_, "FecharArquivo"));
    ler_var_ = reinterpret_cast<RuxalReadVarFn>(::dlsym(module_, "LerArquivoVar"));
    ler_secs_ = reinterpret_cast<RuxalReadSecsFn>(::dlsym(module_, "LerArquivoSecs"));
    escrever_ = reinterpret_cast<RuxalWriteFn>(::dlsym(module_, "EscreverArquivoVar"));
    // All seven must bind; otherwise the library is unloaded again, so module_ is never left set
    // beside a null function.
    if (ruxal_ && op_mem_ && abrir_ && fechar_ && ler_var_ && ler_secs_ && escrever_) return LoadResult::loaded;
    UnLoad_RUXAL_DLL();
    return LoadResult::not_loadable;
}

void TIniSeg::UnLoad_RUXAL_DLL()
{
    if (module_) ::dlclose(module_);
    module_ = nullptr;
    ruxal_ = op_mem_ = nullptr;
    abrir_ = nullptr;
    fechar_ = nullptr;
    ler_var_ = nullptr;
    ler_secs_ = nullptr;
    escrever_ = nullptr;
}

std::string TIniSeg::LerString(std::string_view section, std::string_view key, std::string_view)
{
    const short h = handle_;
    // handle_ is read once into h, so the check and the call use the same value even while a write
    // reopens the file.
    if (!module_ || h < 0) return {};
    char value[kValueBuffer] = {};
    const int n = ler_var_(h, std::string(section).c_str(), std::string(key).c_str(), value, sizeof(value));
    if (n <= 0) return {};
    // Capped at kMaxRead: a 300-character value comes back as its first 255 characters; the stack
    // buffer is then zeroed.
    std::string out(value, std::min<std::size_t>(static_cast<std::size_t>(n), kMaxRead));
    qx::secure_zero(value, sizeof(value));
    return out;
}

bool TIniSeg::EscreverString(std::string_view section, std::string_view key, std::string_view value)
{
    std::lock_guard<std::mutex> g(write_lock_);
    if (!module_) return false;
    const int r = escrever_(path_.c_str(), key_.c_str(), std::string(section).c_str(), std::string(key).c_str(),
                            std::string(value).c_str());
    // Only 1 counts as success; after it, true is returned even if the reopen below gives a
    // negative handle, which makes later reads return empty.
    if (r != 1) return false;
    // The open copy in memory is the old content: read the file again.
    const short old = handle_;
    if (old >= 0) (void)fechar_(old);   // always 0 for a valid slot
    handle_ = abrir_(path_.c_str(), key_.c_str());
    return true;
}

int TIniSeg::LerSections(std::vector<std::string>& list)
{
    list.clear();
    const short h = handle_;
    if (!module_ || h < 0) return -1;
    std::string names(kSectionBuffer, '\0');
    const int n = ler_secs_(h, names.data(), static_cast<unsigned short>(names.size()));
    std::size_t at = 0;
    // Walks the names by their terminators: with "A\0BC\0" and n = 2 the list becomes A and BC; a
    // negative n leaves the list empty and is returned as is.
    for (int i = 0; i < n && at < names.size(); ++i) {
        const std::string_view name(names.c_str() + at);
        list.emplace_back(name);
        at += name.size() + 1;
    }
    return n;
}
