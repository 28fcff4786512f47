#include "app/utils/update_utils.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <memory>
#include <utility>
#include <vector>

#include "app/utils/shell.h"
#include "core/format.h"
#include "core/text.h"

namespace movralin::app {
namespace {

// The decimal digits of the run at pos, leading zeros dropped; pos moves past
// the run.
std::string_view digitRun(std::string_view s, size_t& pos) {
  if (pos >= s.size()) return {};
  size_t start = pos;
  while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') ++pos;
  std::string_view run = s.substr(start, pos - start);
  while (!run.empty() && run.front() == '0') run.remove_prefix(1);
  return run;
}

// Compares two digit runs without leading zeros by value, of any length.
int cmpDigits(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return a.size() > b.size() ? 1 : -1;
  int c = a.compare(b);
  return c > 0 ? 1 : (c < 0 ? -1 : 0);
}

class UniqueFd {
 public:
  explicit UniqueFd(int fd = -1) : fd_(fd) {}
  ~UniqueFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) {
      if (fd_ >= 0) ::close(fd_);
      fd_ = o.fd_;
      o.fd_ = -1;
    }
    return *this;
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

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
  mode_t perm = 0;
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
        mode_t unixMode = attr >> 16;
        m.perm = unixMode & 0777;  // set-id and sticky bits are never applied
        m.dir = S_ISDIR(unixMode);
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

bool isLink(int dir, const std::string& name) {
  struct stat st {};
  return ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
}

// Opens (creating when missing, 0777 before the umask) each directory of
// `parts` in turn below `root`, never following a symbolic link, and gives the
// last one. `shown` is the path prefix used in error texts.
Result<UniqueFd> openDirsBeneath(int root, const std::vector<std::string>& parts, size_t count,
                                 const std::string& shown) {
  UniqueFd cur(::dup(root));
  if (cur.get() < 0) return fail("dup: " + errnoText(errno));
  fcntl(cur.get(), F_SETFD, FD_CLOEXEC);
  std::string sub = shown;
  for (size_t i = 0; i < count; ++i) {
    sub += "/" + parts[i];
    if (::mkdirat(cur.get(), parts[i].c_str(), 0777) != 0 && errno != EEXIST) {
      return fail(format("mkdir %s: %s", sub, errnoText(errno)));
    }
    int fd = ::openat(cur.get(), parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      int e = errno;
      if (isLink(cur.get(), parts[i])) return fail(format("mkdir %s: refusing to follow a symbolic link", sub));
      return fail(format("mkdir %s: %s", sub, errnoText(e)));
    }
    cur = UniqueFd(fd);
  }
  return Result<UniqueFd>(std::move(cur));
}

Result<void> writeAll(int fd, const char* p, size_t n, const std::string& path) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return fail(format("write %s: %s", path, errnoText(errno)));
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  return {};
}

}  // namespace

int cmpVer(std::string_view a, std::string_view b) {
  size_t i = 0;
  size_t j = 0;
  while (i < a.size() || j < b.size()) {
    int c = cmpDigits(digitRun(a, i), digitRun(b, j));
    if (c != 0) return c;
    ++i;  // the separator, whatever it is
    ++j;
  }
  return 0;
}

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

  UniqueFd root(::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (root.get() < 0) return fail(format("open %s: %s", base, errnoText(errno)));

  EntryMode mode = entryMode(za, index, name);
  if (mode.dir) {
    auto d = openDirsBeneath(root.get(), parts, parts.size(), base);
    if (!d) return fail(d.error());
    return {};
  }

  auto parent = openDirsBeneath(root.get(), parts, parts.size() - 1, base);
  if (!parent) return fail(parent.error());

  // An existing entry must be a regular file with no other name: a link
  // (symbolic or hard) or a special file is never written through. The open
  // checks again (no link followed, no wait on a pipe) and truncates only
  // after the checks.
  struct stat st {};
  if (::fstatat(parent->get(), parts.back().c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISLNK(st.st_mode)) return fail(format("open %s: refusing to follow a symbolic link", path));
    if (!S_ISREG(st.st_mode)) return fail(format("open %s: not a regular file", path));
  }
  UniqueFd out(::openat(parent->get(), parts.back().c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC,
                        mode.perm));
  if (out.get() < 0) {
    int e = errno;
    if (e == ELOOP) return fail(format("open %s: refusing to follow a symbolic link", path));
    return fail(format("open %s: %s", path, errnoText(e)));
  }
  if (::fstat(out.get(), &st) != 0) return fail(format("stat %s: %s", path, errnoText(errno)));
  if (!S_ISREG(st.st_mode)) return fail(format("open %s: not a regular file", path));
  if (st.st_nlink > 1) return fail(format("open %s: file has other links", path));
  if (::ftruncate(out.get(), 0) != 0) return fail(format("truncate %s: %s", path, errnoText(errno)));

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
    if (auto w = writeAll(out.get(), buf.data(), static_cast<size_t>(n), path); !w) return w;
  }
  return {};
}

Result<void> unzip(const std::string& archive, const std::string& dest, std::uint64_t maxEntry) {
  int fd = ::open(archive.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(format("open %s: %s", archive, errnoText(errno)));
  int zerr = 0;
  zip_t* za = zip_fdopen(fd, 0, &zerr);
  if (za == nullptr) {
    ::close(fd);  // left to the caller when the open fails
    return fail(zipErrorText(zerr));
  }
  std::unique_ptr<zip_t, void (*)(zip_t*)> guard(za, [](zip_t* z) { zip_discard(z); });
  zip_int64_t n = zip_get_num_entries(za, 0);
  for (zip_int64_t i = 0; i < n; ++i) {
    if (auto r = unzipFile(za, static_cast<std::uint64_t>(i), dest, maxEntry); !r) return r;
  }
  return {};
}

}  // namespace movralin::app
