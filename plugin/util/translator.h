// TInternacional: translations of the plug-in's form texts. The general
// translation file (the one TabTraducao.ini names, for example
// ESP_CfTaqel.ini) holds the administration tool's common texts in section
// "Geral"; its companion with the extension ".esp" holds the plug-in's own,
// one section per form, the untranslated (Portuguese) text as key and the
// translation as value. The files are Latin-1: keys are looked up, and
// entries written, in Latin-1 (a key written in UTF-8 is still found); the
// texts returned are UTF-8 of at most 255 bytes.
#pragma once

#include <string>
#include <string_view>

class TInternacional {
public:
    static constexpr std::size_t kMaxText = 255;

    // translation_file: the general file; the ".esp" file is the same path
    // with its extension changed.
    TInternacional(std::string translation_file, std::string app_title);

    const std::string& esp_path() const { return esp_; }
    bool exists() const;

    // Section "<title>.<section>", key; when absent, the default is written
    // there in double quotes and returned.
    std::string TextoML(std::string_view section, std::string_view key, std::string_view def);

    // The translation of a form's text: section <form> of the ".esp" file;
    // when absent, the general file's translation (VerificaIdioma), which is
    // then written into the ".esp" file in double quotes; else the text.
    std::string translate(std::string_view form, std::string_view text);

    // Section "Geral" of the general file: texts beginning with "sobre -" or
    // "acerca de -" and texts holding ':' are looked up by their first part
    // and the rest is kept. "" when there is no translation.
    std::string VerificaIdioma(std::string_view text) const;

private:
    std::string read(const std::string& path, std::string_view section, std::string_view key) const;
    // Writes value in double quotes into the ".esp" file.
    void record(std::string_view section, std::string_view key, std::string_view value) const;

    std::string general_;
    std::string esp_;
    std::string title_;
};
