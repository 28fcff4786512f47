// UTF-8 decoding with the rules both text writers need: an invalid sequence
// decodes as one byte of U+FFFD.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace movralin::utf8 {

inline constexpr char32_t kRuneError = 0xFFFD;

struct Rune {
  char32_t value;
  size_t size;  // bytes consumed; 1 for an invalid sequence
  bool valid;   // false: the byte at the position is not part of valid UTF-8
};

// Decodes the code point at s[i] (i < s.size()). Surrogates, overlong forms
// and values above U+10FFFF are invalid.
Rune decode(std::string_view s, size_t i);

// Appends the UTF-8 encoding of r.
void append(std::string& out, char32_t r);

// Printable in the Unicode sense: letters, marks, numbers, punctuation,
// symbols, and the ASCII blank.
bool isPrint(char32_t r);

}  // namespace movralin::utf8
