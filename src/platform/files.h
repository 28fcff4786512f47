// File operations with the error texts the daemon reports: the step, the
// path and the system's reason ("open /x/Config.json: No such file or
// directory").
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "core/error.h"

namespace movralin::platform {

// The whole content of a file.
Result<std::string> readFile(const std::string& path);

// Replaces the file at `path` with `data`: a temporary file in the same
// directory is written, flushed to disk, given `mode` and renamed over the
// path. On failure the previous file is left as it was and the temporary
// file is removed.
Result<void> writeFileAtomic(const std::string& path, std::string_view data, mode_t mode);

// Opens `path` for writing (created with `mode` when missing, truncated when
// present, existing permission bits kept) and writes `data` whole.
Result<void> writeFileInPlace(const std::string& path, std::string_view data, mode_t mode);

}  // namespace movralin::platform
