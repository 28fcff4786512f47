// An update package as the signature check reads it (header, table of
// contents, heap offsets). Nothing the check is given may be trusted.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>

#include "platform/files.h"
#include "update/package_signature.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string path =
      (std::filesystem::temp_directory_path() / ("movralin-fuzz-pkg-" + std::to_string(getpid()))).string();
  if (!movralin::platform::writeFileAtomic(path, std::string(reinterpret_cast<const char*>(data), size), 0600)) {
    return 0;
  }
  (void)movralin::update::verifyPackageSignature(path, "/nonexistent/trust.pem", "Signer");
  return 0;
}
