// Small text helpers shared by the modules.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace movralin {

// Removes leading and trailing Unicode white space.
std::string_view trimSpace(std::string_view s);

// Splits at every occurrence of sep; n separators give n+1 parts, empty ones
// included.
std::vector<std::string> splitAll(std::string_view s, std::string_view sep);

// Joins with sep.
std::string join(const std::vector<std::string>& parts, std::string_view sep);

}  // namespace movralin
