// The portal's replies: the encrypted box reply and the JSON records of the
// other operations.
#include <cstdint>
#include <string_view>

#include "api/crypto.h"
#include "api/json_record.h"
#include "api/payloads.h"

using namespace movralin::api;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (decryptableLength(text.size())) {
    std::string plain = decrypt(text, "0123456789abcdef", "fedcba9876543210");
    (void)readJson<BoxResponse>(plain);
  }
  (void)readJson<Items>(text);
  (void)readJson<BoxConfResponse>(text);
  (void)readJson<AgentSerialResponse>(text);
  return 0;
}
