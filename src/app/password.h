// The disable password: its digest and the comparison with the stored one.
#pragma once

#include <string>
#include <string_view>

namespace movralin::app {

// SHA-256 of the text's bytes as 64 lower-case hexadecimal digits.
std::string hashPass(std::string_view pass);

// Equal length and bytes, compared in time that does not depend on where
// they differ.
bool equalConstantTime(std::string_view a, std::string_view b);

}  // namespace movralin::app
