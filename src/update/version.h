// Version texts of update packages.
#pragma once

#include <string_view>

namespace movralin::update {

// Compares two version texts part by part as numbers: 1 when a is greater,
// -1 when it is smaller, 0 when equal. A run of ASCII digits is one part
// (0 when the position holds no digit), and exactly one character after each
// run is skipped as the separator, whatever it is; a missing part counts as 0.
int cmpVer(std::string_view a, std::string_view b);

// Whether `v` can name an archive and a package path: letters, digits, '.',
// '-', '_' and '+' only, at most 64 of them, and no "..".
bool isPlainVersion(std::string_view v);

}  // namespace movralin::update
