// The disable route's body: a JSON object of strings, possibly compressed.
// The first byte picks the declared content coding.
#include <cstdint>
#include <string>

#include "http/server.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static const char* codings[] = {"", "gzip", "deflate", "br"};
  const char* coding = codings[data[0] % 4];
  movralin::http::Context::Headers headers = {{"Content-Type", "application/json"}};
  if (*coding != '\0') headers.emplace_back("Content-Encoding", coding);
  movralin::http::Context c("POST", "/api/disable", headers,
                            std::string(reinterpret_cast<const char*>(data) + 1, size - 1));
  (void)movralin::http::parseStringMap(c);
  return 0;
}
