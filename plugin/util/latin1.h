// The plug-in's texts are Latin-1 wherever they leave it or come in: its
// exported routines (LeMensagens, the DadosEmpresa buffer), the host's
// notification routine and message boxes, and its files (translation files,
// Valmoro.ini). Inside, texts are Unicode: UTF-8 in the plain C++ parts, Qt
// strings in the screen. These two functions are the crossing.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// The length of the valid UTF-8 sequence at s[i], 0 when there is none.
std::size_t utf8_length(std::string_view s, std::size_t i);

// UTF-8 to Latin-1. A character beyond Latin-1 becomes '?', and so does a
// byte that is not part of valid UTF-8.
std::string to_latin1(std::string_view utf8);

// Latin-1 to UTF-8; every byte is a character.
std::string from_latin1(std::string_view latin1);
