/*
 * Shapes and classifies operator message texts. shape_operator_text applies one_line, then
 * relative_to_base, then mask_card_numbers, so masking sees the final one-line text. fit_text
 * shortens a text to a given size, keeping its start and end. classify_operator_message tries the
 * kKnown table in order; otherwise it derives an identifier from the text's first words and a
 * priority from its opening word.
 */
#include "rot_arqs/operator_text.h"

#include <algorithm>

namespace taq {

namespace {

bool is_control(unsigned char c) { return c < 0x20 || c == 0x7f; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Expects digits only. From the rightmost digit, every second digit is doubled, and 9 is taken off
// when the result is over 9. For 4111111111111111, the eight undoubled ones give 8 and the doubled
// digits give 7×2 + 8 = 22, so the sum is 30 and the check passes.
bool luhn_ok(std::string_view digits)
{
    int sum = 0;
    bool twice = false;
    for (auto it = digits.rbegin(); it != digits.rend(); ++it) {
        int d = *it - '0';
        if (twice && (d *= 2) > 9) d -= 9;
        sum += d;
        twice = !twice;
    }
    return sum % 10 == 0;
}

struct KnownKind {
    std::string_view start;      // the text starts with it
    std::string_view contains;   // and holds this, when not empty
    std::string_view id;
    int priority;
};

// The messages an operator acts on, and those that tell that it is over.
constexpr KnownKind kKnown[] = {
    {"ALERTA: ligacao com o Host perdida", "", "VALMORO-HOST-LINK-LOST", priority::kAlert},
    {"Ligacao com o Host restabelecida", "", "VALMORO-HOST-LINK-BACK", priority::kInfo},
    {"ALERTA: espaco livre no disco", "", "VALMORO-DISK-LOW", priority::kAlert},
    {"Espaco livre no disco da base acima do minimo", "", "VALMORO-DISK-OK", priority::kInfo},
    {"Log recusa gravacao", "", "VALMORO-LOG-REFUSES-WRITES", priority::kAlert},
    {"Esgotamento do NSU", "", "VALMORO-NSU-EXHAUSTED", priority::kAlert},
    {"ALERTA: Restam", "NSUs", "VALMORO-NSU-RUNNING-OUT", priority::kAlert},
    {"Base de produtos nao disponivel", "", "VALMORO-PRODUCTS-UNAVAILABLE", priority::kError},
    {"Base de produtos disponivel novamente", "", "VALMORO-PRODUCTS-BACK", priority::kInfo},
    {"Fila de respostas ao PDV", " de volta ", "VALMORO-REPLY-QUEUE-BACK", priority::kInfo},
    {"Fila de respostas ao PDV", "", "VALMORO-REPLY-QUEUE-LOST", priority::kError},
    {"Reinicio com", "em duvida", "VALMORO-RESTART-SALES-IN-DOUBT", priority::kWarning},
    {"Arquivo de retentativa danificado", "", "VALMORO-RETRY-FILE-DAMAGED", priority::kError},
    {"ERRO: Chave de audit", "", "VALMORO-AUDIT-KEY", priority::kError},
    {"Gravacao do audit restabelecida", "", "VALMORO-AUDIT-BACK", priority::kInfo},
    {"Versao ", "ativado corretamente", "VALMORO-STARTED", priority::kInfo},
    {"Rede ", " Via ", "VALMORO-HOST-DRIVER-UP", priority::kInfo},
    {"Carga de tabelas concluida", "", "VALMORO-TABLE-LOAD-DONE", priority::kInfo},
    {"Empresa aberta", "", "VALMORO-COMPANY-OPEN", priority::kInfo},
};

bool starts_with_any(std::string_view text, std::initializer_list<std::string_view> starts)
{
    return std::any_of(starts.begin(), starts.end(), [&](std::string_view s) { return text.starts_with(s); });
}

// "VALMORO-" and the first words of the text (letters only; a ':' between
// words is passed over), at most 6 of them.
std::string stem_id(std::string_view text)
{
    // Example: "Falha ao abrir: tabela" gives VALMORO-FALHA-AO-ABRIR-TABELA. "Erro 42 no disco"
    // stops at the '4' and gives VALMORO-ERRO.
    std::string id = "VALMORO";
    std::string word;
    int words = 0;
    auto flush = [&] {
        if (word.empty()) return;
        id += '-' + word;
        word.clear();
        ++words;
    };
    for (char c : text) {
        if (words == 6) break;
        if (is_letter(c)) {
            word.push_back(static_cast<char>(c >= 'a' ? c - 'a' + 'A' : c));
        } else if (c == ' ' || c == ':') {
            flush();
        } else {
            // Dropping the word in progress keeps fragments such as a file name or a code out of
            // the identifier.
            word.clear();  // a word that runs into a path or a number is part of it
            break;
        }
    }
    flush();
    // A text that starts with a digit or symbol has no word and gets VALMORO-MESSAGE.
    return words == 0 ? id + "-MESSAGE" : id;
}

}  // namespace

// Each run of control characters becomes at most one blank, as in "***\nPage" becoming "*** Page".
// A run at either end, or next to an existing blank, adds none.
std::string one_line(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        if (!is_control(static_cast<unsigned char>(text[i]))) {
            out.push_back(text[i++]);
            continue;
        }
        while (i < text.size() && is_control(static_cast<unsigned char>(text[i]))) ++i;
        // One blank between words; none at the ends or beside a blank.
        if (!out.empty() && out.back() != ' ' && i < text.size() && text[i] != ' ') out.push_back(' ');
    }
    return out;
}

// Trailing slashes are trimmed. A base that is not absolute, or is just "/", leaves the text
// unchanged. Because the prefix ends in '/', base "/srv/x" turns "/srv/x/config/a.db" into
// "config/a.db" but leaves "/srv/xy/a" alone.
std::string relative_to_base(std::string_view text, std::string_view base)
{
    while (base.size() > 1 && base.back() == '/') base.remove_suffix(1);
    if (base.size() < 2 || base.front() != '/') return std::string(text);
    const std::string prefix = std::string(base) + "/";
    std::string out;
    std::size_t at = 0;
    for (std::size_t hit; (hit = text.find(prefix, at)) != std::string_view::npos; at = hit + prefix.size())
        out.append(text.substr(at, hit - at));
    out.append(text.substr(at));
    return out;
}

// Only whole digit runs are judged. A run of 13 to 19 digits that does not start with 0 and passes
// Luhn keeps its first 6 and last 4 digits, so 4111111111111111 becomes 411111******1111.
std::string mask_card_numbers(std::string_view text)
{
    std::string out(text);
    for (std::size_t i = 0; i < out.size();) {
        if (!is_digit(out[i])) {
            ++i;
            continue;
        }
        std::size_t end = i;
        while (end < out.size() && is_digit(out[end])) ++end;
        const std::size_t n = end - i;
        // Codes padded with zeros (establishments, terminals) are no card.
        if (n >= 13 && n <= 19 && out[i] != '0' && luhn_ok(std::string_view(out).substr(i, n)))
            std::fill(out.begin() + static_cast<std::ptrdiff_t>(i + 6), out.begin() + static_cast<std::ptrdiff_t>(end - 4), '*');
        i = end;
    }
    return out;
}

// At most 7 bytes, the text is simply cut. Otherwise a third of the room after " ... " goes to the
// tail. For max 256 and 300 bytes: room 251, tail 83, head 168.
std::string fit_text(std::string_view text, std::size_t max)
{
    if (text.size() <= max) return std::string(text);
    constexpr std::string_view kJoin = " ... ";
    if (max <= kJoin.size() + 2) return std::string(text.substr(0, max));
    const std::size_t room = max - kJoin.size();
    const std::size_t tail = room / 3;
    return std::string(text.substr(0, room - tail)) + std::string(kJoin) + std::string(text.substr(text.size() - tail));
}

std::string shape_operator_text(std::string_view text, std::string_view base)
{
    return mask_card_numbers(relative_to_base(one_line(text), base));
}

MessageKind classify_operator_message(std::string_view text)
{
    // The first matching entry wins, so the " de volta " entry for the reply queue must precede
    // the plain one, or every queue message would be classed as lost.
    for (const KnownKind& k : kKnown)
        if (text.starts_with(k.start) && (k.contains.empty() || text.find(k.contains) != std::string_view::npos))
            return {std::string(k.id), k.priority};
    // Texts with no known kind are warnings, unless they open with ALERTA (alert) or with Erro,
    // ERRO or Falha (error).
    int p = priority::kWarning;
    if (text.starts_with("ALERTA")) p = priority::kAlert;
    else if (starts_with_any(text, {"Erro", "ERRO", "Falha"})) p = priority::kError;
    return {stem_id(text), p};
}

}  // namespace taq
