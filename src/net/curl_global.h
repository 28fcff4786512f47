// libcurl's process-wide set-up, shared by every user of the library.
#pragma once

namespace movralin::net {

// Runs curl_global_init once for the process (any thread, any number of
// times).
void initCurl();

}  // namespace movralin::net
