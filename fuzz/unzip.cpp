// An update archive: whatever it holds, unpacking writes only below its
// destination directory.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/files.h"
#include "update/unzip.h"

namespace fs = std::filesystem;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const fs::path root = fs::temp_directory_path() / ("movralin-fuzz-unzip-" + std::to_string(getpid()));
  fs::remove_all(root);
  fs::create_directories(root / "dest");
  std::string archive = (root / "archive.zip").string();
  if (!movralin::platform::writeFileAtomic(archive, std::string(reinterpret_cast<const char*>(data), size), 0600)) {
    return 0;
  }
  (void)movralin::update::unzip(archive, (root / "dest").string());
  // Nothing may appear beside the destination.
  for (const auto& e : fs::directory_iterator(root)) {
    auto name = e.path().filename().string();
    if (name != "dest" && name != "archive.zip") abort();
  }
  return 0;
}
