// Helpers of the self-update: version comparison and unpacking of the
// downloaded package archive.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"

struct zip;  // libzip's archive handle (zip_t)

namespace movralin::app {

// Compares two version texts part by part as numbers: 1 when a is greater,
// -1 when it is smaller, 0 when equal. A run of ASCII digits is one part
// (0 when the position holds no digit), and exactly one character after each
// run is skipped as the separator, whatever it is; a missing part counts as 0.
int cmpVer(std::string_view a, std::string_view b);

// Unpacks every entry of the ZIP archive at `archive` into the existing
// directory `dest`, in central-directory order. The first failing entry stops
// the unpacking; what was written before it stays on disk. An entry whose
// data exceeds `maxEntry` bytes fails with "<name>: entry larger than <n>
// bytes".
Result<void> unzip(const std::string& archive, const std::string& dest, std::uint64_t maxEntry = UINT64_MAX);

// Unpacks the entry at `index` of an open archive into `dest`. The entry's
// name is joined to dest and cleaned lexically; a result outside dest, or dest
// itself, gives "invalid file path: <cleaned path>". Nothing is ever written
// through a symbolic link: existing links below dest are refused, and a
// symbolic-link entry becomes a regular file holding the link's target. Files
// get the entry's permission bits (0777 at most) before the umask; the data's
// CRC-32 is checked by reading each entry to its end.
Result<void> unzipFile(zip* archive, std::uint64_t index, const std::string& dest, std::uint64_t maxEntry = UINT64_MAX);

}  // namespace movralin::app
