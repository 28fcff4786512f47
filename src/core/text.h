// Small text helpers shared by the modules.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace movralin {

// Removes leading and trailing Unicode white space.
std::string_view trimSpace(std::string_view s);
// Removes leading and trailing blanks and tabs only (HTTP fields, XML text).
std::string_view trimBlanks(std::string_view s);

// ASCII letter case: other bytes are left alone.
char lowerAscii(char c);
std::string toLowerAscii(std::string_view s);
bool equalFoldAscii(std::string_view a, std::string_view b);

// Bytes as hexadecimal digits, two per byte, high nibble first.
void appendHex(std::string& out, std::string_view bytes, bool upper = false);
std::string toHex(std::string_view bytes);
// The value of one hexadecimal digit (either case), or -1.
int hexDigitValue(char c);

// A path split at its last '/': the directory before it ("." when there is
// none, "/" for a name in the root) and the name after it.
struct PathParts {
  std::string dir;
  std::string name;
};
PathParts splitPath(std::string_view path);

// Cleans a path lexically: runs of slashes become one, "." elements go, ".."
// elements remove the one before them, no trailing slash ("" gives ".").
std::string cleanPath(std::string_view path);

// Splits at every occurrence of sep; n separators give n+1 parts, empty ones
// included.
std::vector<std::string> splitAll(std::string_view s, std::string_view sep);

// Joins with sep.
std::string join(const std::vector<std::string>& parts, std::string_view sep);

}  // namespace movralin
