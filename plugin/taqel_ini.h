// TTaqelIni: the configuration plug-in's access to the switch's plain INI
// files, either in the switch's configuration directory or in a company's
// own directory.
//
// Files and sections are chosen from the object's file name and company
// code and the section an operation names:
//   with a company (not empty, not starting with '*'):
//     <root>/config/empresas/<first 8 of company>/<file name>.ini,
//     section = the given one, or the first 8 characters of the company;
//   without:
//     <root>/config/<file name>.ini, section = the given one; an operation
//     without a section does nothing and fails.
// The file's last path component is matched without regard to case (see
// qx::find_file_nocase), so that "Valmoro.ini" written here is the
// "config/valmoro.ini" the module reads; a new file gets the name as given.
//
// No file is kept open; read and write errors are absorbed (reads give the
// default, writes report whether the file exists afterwards). A file of 0
// bytes is deleted whenever an object on it is created or destroyed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

class TTaqelIni {
public:
    // Values longer than this are cut when read.
    static constexpr std::size_t kMaxValue = 2047;
    // Each of root, company and file name keeps at most this many characters.
    static constexpr std::size_t kMaxField = 255;

    TTaqelIni(std::string_view root, std::string_view company, std::string_view file_name);
    ~TTaqelIni();
    TTaqelIni(const TTaqelIni&) = delete;
    TTaqelIni& operator=(const TTaqelIni&) = delete;

    // The value of key; def when missing; "" when no file can be resolved.
    std::string LeVar(std::string_view section, std::string_view key, std::string_view def) const;
    int LeInt(std::string_view section, std::string_view key, int def) const;
    bool LeBool(std::string_view section, std::string_view key, bool def) const;
    // Key names of the section, as written.
    std::vector<std::string> LeVars(std::string_view section) const;
    // Section names of the file, as written.
    std::vector<std::string> LeSecs() const;

    // Creates the directories, then writes value with section and key names
    // in lower case. True when the file exists afterwards.
    bool GravaVar(std::string_view section, std::string_view key, std::string_view value);
    // The same keeping the names as given (the C-text form of the write).
    bool GravaVarC(const char* section, const char* key, const char* value);
    bool GravaInt(std::string_view section, std::string_view key, int value);
    bool GravaBool(std::string_view section, std::string_view key, bool value);

    // Deletes the key; true when the file could be resolved.
    bool RemoveVar(std::string_view section, std::string_view key);
    // Deletes the section; true when the file could be resolved.
    bool RemoveSec(std::string_view section);
    // Creates the directories, then reports whether the section exists.
    bool ExisteSetor(std::string_view section);

    // Deletes the file when it has 0 bytes; true when it exists.
    bool Existe() const;
    bool Existe(std::string_view company) const;
    bool Existe(std::string_view file_name, std::string_view company) const;
    // Deletes the file (also read-only); true when it is gone.
    bool Remove();
    bool Remove(std::string_view company);
    bool Remove(std::string_view file_name, std::string_view company);

    // Size of a file in bytes; 0 when it does not exist.
    static std::uint64_t TamanhoArquivo(const std::string& path);
    // Creates <root>/config and, for a company, <root>/config/empresas/<company>.
    // True when the target directory exists.
    bool Inicializa(std::string_view company);

    // The file an operation with company would use (after the case lookup).
    std::string file_path(std::string_view file_name, std::string_view company) const;

private:
    struct Target {
        bool ok = false;
        std::string path;
        std::string section;
    };
    Target resolve(std::string_view section) const;
    bool has_company(std::string_view company) const;
    bool cleanup(const std::string& path) const;
    bool write(std::string_view section, std::string_view key, std::string_view value, bool lower);

    std::string file_name_;
    std::string company_;
    std::string root_;
};
