/*
 * Translates form texts through two INI files. The ".esp" file holds per-form entries and is
 * looked up first. On a miss, the general file's section "Geral" is used, and the result is copied
 * into the ".esp" file, so the next lookup hits there. read and record do all the Latin-1
 * conversion.
 */
#include "translator.h"

#include "latin1.h"
#include "msg_table.h"
#include "support.h"
#include "qx_inifile.h"

#include <filesystem>

// esp_ is built from general_ after general_ has taken the moved path; this works because general_
// is declared before esp_.
TInternacional::TInternacional(std::string translation_file, std::string app_title)
    : general_(std::move(translation_file)),
      esp_(std::filesystem::path(general_).replace_extension(".esp").string()),
      title_(std::move(app_title))
{
}

bool TInternacional::exists() const
{
    std::error_code ec;
    return std::filesystem::is_regular_file(esp_, ec);
}

std::string TInternacional::read(const std::string& path, std::string_view section, std::string_view key) const
{
    // A marker default tells a missing key from an empty value.
    static constexpr char kMissing[] = "\x01";
    // The files are Latin-1; a file written in UTF-8 is still found.
    std::string v = qx::ini::get_string(path, to_latin1(section), to_latin1(key), kMissing, 4 * kMaxText);
    // The UTF-8 key is retried only when converting changed it, that is, when it holds non-ASCII
    // characters.
    if (v == kMissing && to_latin1(key) != key) v = qx::ini::get_string(path, section, key, kMissing, 4 * kMaxText);
    if (v == kMissing) return kMissing;
    // file_text turns a Latin-1 value into UTF-8 and cuts it to kMaxText.
    return file_text(v, kMaxText);
}

void TInternacional::record(std::string_view section, std::string_view key, std::string_view value) const
{
    // A key the file cannot hold is simply not recorded.
    (void)qx::ini::write_string(esp_, to_latin1(section), to_latin1(key), "\"" + to_latin1(value) + "\"");
}

std::string TInternacional::TextoML(std::string_view section, std::string_view key, std::string_view def)
{
    const std::string sec = title_ + "." + std::string(section);
    const std::string v = read(esp_, sec, key);
    // A value that is present but empty is returned as found; only a missing key writes the
    // default.
    if (v != "\x01") return v;
    record(sec, key, def);
    return std::string(def);
}

std::string TInternacional::VerificaIdioma(std::string_view text) const
{
    std::string head(text), rest;
    const std::string low = lower(text);
    std::size_t cut = std::string::npos;
    // For "Empresa: X", cut is 7, so "Empresa" is looked up and ": X" is appended to its
    // translation, giving "Compañía: X".
    if (low.rfind("sobre -", 0) == 0) cut = 7;
    else if (low.rfind("acerca de -", 0) == 0) cut = 11;
    else if (text.find(':') != std::string_view::npos) cut = text.find(':');
    if (cut != std::string::npos) {
        head = std::string(text.substr(0, cut));
        rest = std::string(text.substr(cut));
    }
    const std::string v = read(general_, "Geral", trim(head));
    if (v == "\x01" || v.empty()) return {};
    return file_text(v + rest, kMaxText);
}

std::string TInternacional::translate(std::string_view form, std::string_view text)
{
    // Blank texts are neither looked up nor recorded.
    if (trim(text).empty()) return std::string(text);
    const std::string v = read(esp_, form, text);
    // An empty value in the ".esp" file means that the text is kept untranslated.
    if (v != "\x01") return v.empty() ? std::string(text) : v;
    const std::string general = VerificaIdioma(text);
    // A text with no translation anywhere is not recorded, so it is looked up again on every call.
    if (general.empty()) return std::string(text);
    record(form, text, general);
    return general;
}
