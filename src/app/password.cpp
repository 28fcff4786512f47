/*
 * Hashes disable passwords with SHA-256 into hex text and compares two texts with OpenSSL's
 * CRYPTO_memcmp, whose time does not depend on where the bytes first differ.
 */
#include "app/password.h"

#include <openssl/crypto.h>
#include <openssl/sha.h>

#include "core/text.h"

namespace movralin::app {

std::string hashPass(std::string_view pass) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(pass.data()), pass.size(), digest);
  return toHex(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

bool equalConstantTime(std::string_view a, std::string_view b) {
  // Only the length decides early; two 64-digit digests always reach the constant-time compare.
  if (a.size() != b.size()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace movralin::app
