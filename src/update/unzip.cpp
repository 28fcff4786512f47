#include "update/unzip.h"

#include <zip.h>

#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "core/format.h"
#include "core/text.h"
#include "platform/files.h"

namespace movralin::update {
namespace {

struct ZipFileCloser {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};

std::string zipErrorText(int code) {
  zip_error_t e;
  zip_error_init_with_code(&e, code);
  std::string text = zip_error_strerror(&e);
  zip_error_fini(&e);
  return text;
}

// Permission bits and kind of an entry as the archive records them. Unix
// creators store the mode in the high half of the external attributes, DOS
// family creators a read-only and a directory flag; other creators record
// nothing (no permission bits).
struct EntryMode {
  std::uint32_t perm = 0;
  bool dir = false;
};

EntryMode entryMode(zip_t* za, zip_uint64_t index, std::string_view name) {
  EntryMode m;
  zip_uint8_t opsys = 0;
  zip_uint32_t attr = 0;
  if (zip_file_get_external_attributes(za, index, 0, &opsys, &attr) == 0) {
    switch (opsys) {
      case ZIP_OPSYS_UNIX:
      case ZIP_OPSYS_OS_X: {
        std::uint32_t unixMode = attr >> 16;
        m.perm = unixMode & 0777;                 // set-id and sticky bits are never applied
        m.dir = (unixMode & 0170000) == 0040000;  // the directory kind
        break;
      }
      case ZIP_OPSYS_DOS:
      case ZIP_OPSYS_WINDOWS_NTFS:
      case ZIP_OPSYS_VFAT:
        if (attr & 0x10) {
          m.dir = true;
          m.perm = 0777;
        } else {
          m.perm = (attr & 0x01) ? 0444 : 0666;
        }
        break;
      default: break;
    }
  }
  if (!name.empty() && name.back() == '/') m.dir = true;
  return m;
}

}  // namespace

Result<void> unzipFile(zip* za, std::uint64_t index, const std::string& dest, std::uint64_t maxEntry) {
  const char* rawName = zip_get_name(za, index, ZIP_FL_ENC_RAW);
  if (rawName == nullptr) return fail(zip_strerror(za));
  std::string name = rawName;

  std::string path = cleanPath(dest + "/" + name);
  std::string base = cleanPath(dest);
  std::string prefix = base == "/" ? base : base + "/";
  if (path.size() <= prefix.size() || path.compare(0, prefix.size(), prefix) != 0) {
    return fail("invalid file path: " + path);
  }
  std::vector<std::string> parts = splitAll(std::string_view(path).substr(prefix.size()), "/");
  for (const auto& p : parts) {
    if (p.empty() || p == "." || p == "..") return fail("invalid file path: " + path);
  }

  auto root = platform::DirHandle::open(base);
  if (!root) return fail(root.error());
  EntryMode mode = entryMode(za, index, name);
  // Every directory on the way is opened below the one before it.
  std::size_t dirs = mode.dir ? parts.size() : parts.size() - 1;
  platform::DirHandle dir = std::move(*root);
  for (std::size_t i = 0; i < dirs; ++i) {
    auto sub = dir.subdirectory(parts[i]);
    if (!sub) return fail(sub.error());
    dir = std::move(*sub);
  }
  if (mode.dir) return {};

  auto out = dir.createFile(parts.back(), mode.perm);
  if (!out) return fail(out.error());

  std::unique_ptr<zip_file_t, ZipFileCloser> in(zip_fopen_index(za, index, 0));
  if (!in) return fail(format("open %s in archive: %s", name, zip_strerror(za)));
  // The CRC-32 is checked by the read after the last data byte, so the entry
  // is read to its very end.
  std::vector<char> buf(64 * 1024);
  std::uint64_t total = 0;
  for (;;) {
    zip_int64_t n = zip_fread(in.get(), buf.data(), buf.size());
    if (n < 0) return fail(format("read %s: %s", name, zip_file_strerror(in.get())));
    if (n == 0) break;
    total += static_cast<std::uint64_t>(n);
    if (total > maxEntry) return fail(format("%s: entry larger than %s bytes", name, std::to_string(maxEntry)));
    if (auto w = out->write(std::string_view(buf.data(), static_cast<std::size_t>(n))); !w) return w;
  }
  return {};
}

Result<void> unzip(const std::string& archive, const std::string& dest, std::uint64_t maxEntry) {
  // Opened first by us for the system's own wording of a failure.
  if (auto f = platform::ReadFile::open(archive); !f) return fail(f.error());
  int zerr = 0;
  zip_t* za = zip_open(archive.c_str(), ZIP_RDONLY, &zerr);
  if (za == nullptr) return fail(zipErrorText(zerr));
  std::unique_ptr<zip_t, void (*)(zip_t*)> guard(za, [](zip_t* z) { zip_discard(z); });
  zip_int64_t n = zip_get_num_entries(za, 0);
  for (zip_int64_t i = 0; i < n; ++i) {
    if (auto r = unzipFile(za, static_cast<std::uint64_t>(i), dest, maxEntry); !r) return r;
  }
  return {};
}

}  // namespace movralin::update
