// Content codings: Brotli (quality 11), gzip and zlib-format deflate (level 9).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace movralin::http {

enum class Coding { Brotli, Gzip, Deflate };

// "br", "gzip", "deflate".
std::string_view codingToken(Coding c);
// The coding of a token compared without regard to case; none for others.
std::optional<Coding> codingFromToken(std::string_view token);

Result<std::string> encode(Coding c, std::string_view data);
// Fails on corrupt or truncated input, trailing bytes, or output over `limit`.
Result<std::string> decode(Coding c, std::string_view data, std::size_t limit);

}  // namespace movralin::http
