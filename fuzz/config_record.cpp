// Config.json as the daemon reads it: any accepted content must write back
// to a text that reads to the same record.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "api/config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto c = movralin::api::parseConfig(text);
  if (!c) return 0;
  std::string once = movralin::api::serializeConfig(*c);
  auto again = movralin::api::parseConfig(once);
  if (!again || movralin::api::serializeConfig(*again) != once) abort();
  return 0;
}
