// Unpacking an update archive (ZIP, each entry's CRC-32 checked) into a
// directory, without ever writing outside it or through a link.
#pragma once

#include <cstdint>
#include <string>

#include "core/error.h"

struct zip;  // libzip's archive handle (zip_t)

namespace movralin::update {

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

}  // namespace movralin::update
