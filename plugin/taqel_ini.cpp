/*
 * Implements TTaqelIni by resolving each call to a file path and section, then handing the work to
 * qx::ini on that path, so no file handle survives a call. resolve takes the section from the
 * caller or the company code and marks the target unusable when neither gives one; every read,
 * write and delete checks that flag first. Writes and ExisteSetor call Inicializa first, so a
 * missing company directory appears on first use. cleanup deletes a zero-byte file only after
 * locking it and confirming the name still refers to it, and the constructor, destructor and every
 * Existe overload go through it.
 */
#include "taqel_ini.h"

#include "qx_file.h"
#include "qx_filelock.h"
#include "qx_inifile.h"
#include "qx_text.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

namespace {

// Root, company and file name are cut to kMaxField (255) characters, with no error for longer
// input.
std::string limited(std::string_view s) { return std::string(s.substr(0, TTaqelIni::kMaxField)); }

// "ABCD1234XYZ" gives "ABCD1234", and shorter codes are kept whole.
std::string code8(std::string_view company) { return std::string(company.substr(0, 8)); }

}  // namespace

TTaqelIni::TTaqelIni(std::string_view root, std::string_view company, std::string_view file_name)
    : file_name_(limited(file_name)), company_(limited(company)), root_(limited(root))
{
    (void)cleanup(file_path(file_name_, company_));   // only the clean-up matters here
}

TTaqelIni::~TTaqelIni() { (void)cleanup(file_path(file_name_, company_)); }

// An empty code or one starting with '*' (such as "*qualquer") selects the general config
// directory.
bool TTaqelIni::has_company(std::string_view company) const { return !company.empty() && company[0] != '*'; }

std::string TTaqelIni::file_path(std::string_view file_name, std::string_view company) const
{
    std::string path = root_;
    if (has_company(company))
        path.append("/config/empresas/").append(code8(company)).append("/");
    else
        path.append("/config/");
    path.append(file_name).append(".ini");
    // The lookup can return an existing file spelled in different case, so reads and writes use
    // whatever spelling is already on disk.
    return qx::find_file_nocase(path);
}

TTaqelIni::Target TTaqelIni::resolve(std::string_view section) const
{
    Target t;
    if (has_company(company_)) {
        // With a company, an empty section falls back to the company's 8-character code.
        t.section = section.empty() ? code8(company_) : std::string(section);
    } else {
        // Without a company, an empty section leaves ok false, so callers return their default or
        // false without touching any file.
        if (section.empty()) return t;
        t.section = std::string(section);
    }
    t.path = file_path(file_name_, company_);
    t.ok = true;
    return t;
}

bool TTaqelIni::cleanup(const std::string& path) const
{
    // An empty file may be one a writer has just made to hold its lock (the
    // INI layer does so for a new file): it goes only when nobody holds it.
    const int fd = ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    struct stat held {}, named {};
    if (fd >= 0) {
        // The file is deleted only when it is a regular empty file, its first-byte lock is free,
        // it is still empty once locked (a writer may have written in between), and the path still
        // names the same device and inode; closing fd releases the lock.
        if (::fstat(fd, &held) == 0 && S_ISREG(held.st_mode) && held.st_size == 0 &&
            qx::lock_first_byte(fd) == QX_OK && ::fstat(fd, &held) == 0 && held.st_size == 0 &&
            ::stat(path.c_str(), &named) == 0 && named.st_dev == held.st_dev && named.st_ino == held.st_ino)
            ::unlink(path.c_str());
        ::close(fd);
    } else if (::stat(path.c_str(), &named) == 0 && S_ISREG(named.st_mode) && named.st_size == 0) {
        ::unlink(path.c_str());   // not ours to write, so not ours to lock either; no writer of ours holds it
    }
    // The result is existence after any deletion, so an empty file reports false.
    return qx::path_exists(path);
}

std::string TTaqelIni::LeVar(std::string_view section, std::string_view key, std::string_view def) const
{
    const Target t = resolve(section);
    if (!t.ok) return {};
    // An unresolved target returns "" rather than def; kMaxValue + 1 (2048) is the limit handed to
    // the INI reader.
    return qx::ini::get_string(t.path, t.section, key, def, kMaxValue + 1);
}

int TTaqelIni::LeInt(std::string_view section, std::string_view key, int def) const
{
    const Target t = resolve(section);
    return t.ok ? qx::ini::get_int(t.path, t.section, key, def) : def;
}

bool TTaqelIni::LeBool(std::string_view section, std::string_view key, bool def) const
{
    // Any nonzero integer in the file reads as true, for example "2" or "-1".
    return LeInt(section, key, def ? 1 : 0) != 0;
}

std::vector<std::string> TTaqelIni::LeVars(std::string_view section) const
{
    const Target t = resolve(section);
    return t.ok ? qx::ini::key_names(t.path, t.section) : std::vector<std::string>{};
}

std::vector<std::string> TTaqelIni::LeSecs() const
{
    // LeSecs skips resolve, so it works even with no company.
    return qx::ini::section_names(file_path(file_name_, company_));
}

bool TTaqelIni::write(std::string_view section, std::string_view key, std::string_view value, bool lower_names)
{
    const Target t = resolve(section);
    if (!t.ok) return false;
    (void)Inicializa(company_);   // a directory that cannot be made fails the write below
    // Only the section and key are lower-cased; the value is written exactly as given.
    const QxStatus st = lower_names
                            ? qx::ini::write_string(t.path, qx::ascii_lower(t.section), qx::ascii_lower(key), value)
                            : qx::ini::write_string(t.path, t.section, key, value);
    (void)st;   // write errors are absorbed: the result is whether the file exists
    // A failed write into a file that already exists still returns true.
    return qx::path_exists(t.path);
}

bool TTaqelIni::GravaVar(std::string_view section, std::string_view key, std::string_view value)
{
    return write(section, key, value, true);
}

bool TTaqelIni::GravaVarC(const char* section, const char* key, const char* value)
{
    // Null pointers become empty text, so a null section takes the company code or fails for lack
    // of one.
    return write(section ? section : "", key ? key : "", value ? value : "", false);
}

bool TTaqelIni::GravaInt(std::string_view section, std::string_view key, int value)
{
    return write(section, key, std::to_string(value), true);
}

bool TTaqelIni::GravaBool(std::string_view section, std::string_view key, bool value)
{
    return write(section, key, value ? "1" : "0", true);
}

bool TTaqelIni::RemoveVar(std::string_view section, std::string_view key)
{
    const Target t = resolve(section);
    if (!t.ok) return false;
    (void)qx::ini::delete_key(t.path, t.section, key);   // errors are absorbed
    // True even when the key, section or file is absent.
    return true;
}

bool TTaqelIni::RemoveSec(std::string_view section)
{
    const Target t = resolve(section);
    if (!t.ok) return false;
    (void)qx::ini::delete_section(t.path, t.section);   // errors are absorbed
    return true;
}

bool TTaqelIni::ExisteSetor(std::string_view section)
{
    (void)Inicializa(company_);   // a missing directory just means no section
    const Target t = resolve(section);
    return t.ok && qx::ini::has_section(t.path, t.section);
}

bool TTaqelIni::Existe() const { return cleanup(file_path(file_name_, company_)); }

bool TTaqelIni::Existe(std::string_view company) const { return cleanup(file_path(file_name_, company)); }

bool TTaqelIni::Existe(std::string_view file_name, std::string_view company) const
{
    return cleanup(file_path(file_name, company));
}

bool TTaqelIni::Remove() { return Remove(file_name_, company_); }

bool TTaqelIni::Remove(std::string_view company) { return Remove(file_name_, company); }

bool TTaqelIni::Remove(std::string_view file_name, std::string_view company)
{
    const std::string path = file_path(file_name, company);
    ::unlink(path.c_str());   // permissions of the file itself do not prevent it
    // A path that never existed also counts as removed and returns true.
    return !qx::path_exists(path);
}

std::uint64_t TTaqelIni::TamanhoArquivo(const std::string& path)
{
    struct stat st {};
    // A missing file and a real zero-byte file both give 0.
    return ::stat(path.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
}

bool TTaqelIni::Inicializa(std::string_view company)
{
    std::string dir = root_ + "/config";
    QxStatus st = qx::make_dirs(dir);
    // The company directory is attempted only after config succeeded, and it uses the 8-character
    // code.
    if (st == QX_OK && has_company(company)) {
        dir.append("/empresas/").append(code8(company));
        st = qx::make_dirs(dir);
    }
    struct stat info {};
    // When the root is an ordinary file, make_dirs or this stat check fails, so the result is
    // false.
    return st == QX_OK && ::stat(dir.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}
