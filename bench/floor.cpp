// The floor of bench/footprint: a process that links what the daemon links
// and initialises the same libraries (libcurl with OpenSSL, c-ares, the
// system log and the text logger; Brotli and libzip are linked by asking
// their versions), then waits for SIGTERM or SIGINT doing
// nothing. The daemon's footprint is measured beside it.
#include <ares.h>
#include <brotli/encode.h>
#include <curl/curl.h>
#include <signal.h>
#include <zip.h>

#include <cstdio>

#include "log/log.h"

int main() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK || ares_library_init(ARES_LIB_INIT_ALL) != ARES_SUCCESS) {
    std::fprintf(stderr, "floor: library initialisation failed\n");
    return 1;
  }
  auto logger = movralin::log::NewLogger(movralin::log::kDebug);
  logger->Infof("floor ready (brotli %d, libzip %s)", static_cast<int>(BrotliEncoderVersion()), zip_libzip_version());
  int sig = 0;
  sigwait(&set, &sig);
  ares_library_cleanup();
  curl_global_cleanup();
  return 0;
}
