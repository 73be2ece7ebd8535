// The switch's communication configuration "comuniccnf.bin": an INI text
// stored scrambled under an 8-digit installation key. Scrambling is a running
// byte transform, not protection; it keeps the file from being edited by
// hand.
//
// Descrambling byte c at position i, with p starting at 13:
//   plain = ((c - 53) XOR k[i mod 8] XOR p XOR 0x53),  then p = c.
#pragma once

#include "qx_clock.h"

#include <string>
#include <string_view>

namespace taq {

// The installation key of this switch's communication configuration.
constexpr const char* kComunicCnfKey = "52907341";
// Framework path of the file.
constexpr const char* kComunicCnfPath = "/taqel/./aplic.win/comuniccnf.bin";
// Prefix of the descrambled copies made in the current directory.
constexpr const char* kComunicCnfTempPrefix = "bt_iniseg_1_";

std::string comuniccnf_descramble(std::string_view scrambled, std::string_view key = kComunicCnfKey);
// The inverse: what the switch's configuration tool writes.
std::string comuniccnf_scramble(std::string_view plain, std::string_view key = kComunicCnfKey);

// Reads key in section of the scrambled INI file at path: descrambles it into
// a temporary file "bt_iniseg_1_XXXXXX" of the current directory, reads it
// with the INI layer and deletes it. Copies of that pattern older than one
// day (left by a process that died) are deleted first. Empty when the file,
// the section or the key is missing.
std::string comuniccnf_read(const qx::Clock& clock, const std::string& path, std::string_view section,
                            std::string_view key);

// The module short name for operator messages: "nomecurtoimutavel" in section
// "%03d" of the module number; else the module identifier text; else "%03d"
// of the number ("Desconhecido" above 999999999). Not cut to 8 characters.
std::string module_short_name(const qx::Clock& clock, long long module_number, std::string_view identifier);

}  // namespace taq
