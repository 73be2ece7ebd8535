/*
 * Descrambles the communication configuration and reads single INI values from it through a
 * short-lived plain copy in the current directory, deleting old leftover copies first.
 * module_short_name builds on that read and adds its fallbacks. Scrambling and descrambling share
 * one running transform in which each step mixes in the previous scrambled byte, so both must keep
 * the same constants and the same chaining order.
 */
#include "rot_arqs/comuniccnf.h"

#include "qx_file.h"
#include "qx_inifile.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <unistd.h>

namespace taq {

namespace {

constexpr std::uint8_t kStart = 13;
constexpr std::uint8_t kOffset = 53;
constexpr std::uint8_t kMix = 0x53;
constexpr std::int64_t kStaleSeconds = 24 * 60 * 60;

// Key byte for position i: the index wraps at 8 and then at the key's length. A 3-character key at
// i = 10 uses 10 % 8 = 2, then 2 % 3 = 2. An empty key contributes 0.
std::uint8_t key_byte(std::string_view key, std::size_t i)
{
    return key.empty() ? 0 : static_cast<std::uint8_t>(key[i % 8 % key.size()]);
}

void remove_stale_copies(const qx::Clock& clock)
{
    const std::int64_t now = clock.seconds();
    std::string pattern = std::string(kComunicCnfTempPrefix) + "??????";
    // Only names made of the prefix plus six characters match, which is the form of the copies. A
    // copy whose time cannot be read is kept; a copy is deleted only when it is more than a day
    // older than the clock.
    for (const std::string& name : qx::list_wildcard(".", pattern)) {
        std::time_t mtime = 0;
        if (qx::last_modification(name, mtime) != QX_OK) continue;
        if (now - static_cast<std::int64_t>(mtime) > kStaleSeconds) ::unlink(name.c_str());
    }
}

}  // namespace

std::string comuniccnf_descramble(std::string_view scrambled, std::string_view key)
{
    std::string out(scrambled.size(), '\0');
    // Both directions chain on the scrambled byte (p = c), so one changed scrambled byte garbles
    // its own plain byte and the next one, and nothing further.
    std::uint8_t p = kStart;
    for (std::size_t i = 0; i < scrambled.size(); ++i) {
        const auto c = static_cast<std::uint8_t>(scrambled[i]);
        out[i] = static_cast<char>(static_cast<std::uint8_t>(c - kOffset) ^ key_byte(key, i) ^ p ^ kMix);
        p = c;
    }
    return out;
}

std::string comuniccnf_scramble(std::string_view plain, std::string_view key)
{
    std::string out(plain.size(), '\0');
    std::uint8_t p = kStart;
    for (std::size_t i = 0; i < plain.size(); ++i) {
        const auto b = static_cast<std::uint8_t>(plain[i]);
        const auto c = static_cast<std::uint8_t>((b ^ key_byte(key, i) ^ p ^ kMix) + kOffset);
        out[i] = static_cast<char>(c);
        p = c;
    }
    return out;
}

std::string comuniccnf_read(const qx::Clock& clock, const std::string& path, std::string_view section,
                            std::string_view key)
{
    remove_stale_copies(clock);
    std::string scrambled;
    if (!qx::read_file(path, scrambled)) return {};
    // The file is descrambled with the default installation key; the key parameter of this
    // function names the INI entry, not the scrambling key.
    std::string plain = comuniccnf_descramble(scrambled);
    std::string tmp;
    int fd = qx::make_temp_file(".", kComunicCnfTempPrefix, "", tmp);
    if (fd < 0) return {};
    // A failed close counts as a failed write, so a copy that may be incomplete is never read; the
    // copy is still unlinked afterwards.
    bool ok = qx::write_all(fd, plain.data(), plain.size());
    if (::close(fd) != 0) ok = false;
    std::string value;
    // The INI layer reads by path, hence the plain copy. A missing section or entry gives the
    // empty default.
    if (ok) value = qx::ini::get_string(tmp, section, key, "", 256);
    ::unlink(tmp.c_str());
    return value;
}

std::string module_short_name(const qx::Clock& clock, long long module_number, std::string_view identifier)
{
    char section[32];
    // Module 52 gives section "052"; a number with more digits keeps all of them, so 1234 gives
    // "1234".
    std::snprintf(section, sizeof section, "%03lld", module_number);
    std::string name =
        comuniccnf_read(clock, qx::framework_path(kComunicCnfPath), section, "nomecurtoimutavel");
    if (!name.empty()) return name;
    if (!identifier.empty()) return std::string(identifier);
    if (module_number > 999999999LL) return "Desconhecido";
    return section;
}

}  // namespace taq
