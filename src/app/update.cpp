// The self-update: version check, download, unpacking, signature check and
// installation of a newer package.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include "api/transport.h"
#include "app/app.h"
#include "app/utils/shell.h"
#include "app/utils/update_utils.h"
#include "core/format.h"
#include "core/text.h"
#include "platform/package_signature.h"

namespace movralin::app {
namespace {

// The update requests' HTTPS clients: the library's defaults (certificates
// verified, redirects followed, gzip offered) with a bound on the whole
// exchange. Kept for the life of the process, one per set of options, so
// that connections and TLS sessions are reused between update checks and
// status requests.
api::Transport& updateTransport(Duration timeout, const std::string& caFile, std::size_t maxBody) {
  static std::mutex mu;
  static auto* transports =
      new std::map<std::tuple<Duration::rep, std::string, std::size_t>, std::unique_ptr<api::Transport>>();
  std::lock_guard lock(mu);
  auto& slot = (*transports)[{timeout.count(), caFile, maxBody}];
  if (!slot) {
    api::TransportOptions o;
    o.timeout = timeout;
    o.caFile = caFile;
    o.maxBody = maxBody;
    slot = std::make_unique<api::Transport>(o);
  }
  return *slot;
}

// The base of the update downloads, with the release-candidate path when the
// record asks for it at this moment.
std::string getDownloadURL(const Settings& s, const api::SharedConfig& conf) {
  std::string base = s.portalAddress + "/download/mac";
  if (conf.read([](const api::Config& c) { return c.UseRCPackage; })) base += "/rc";
  return base;
}

// Removes `name` below the directory `dirFd` with everything beneath it. Only
// descriptors relative to an opened directory are used, so no symbolic link
// is followed, even one that appears while the tree is removed.
Result<void> removeAllAt(int dirFd, const std::string& name, const std::string& shown, int depth) {
  if (::unlinkat(dirFd, name.c_str(), 0) == 0 || errno == ENOENT) return {};
  if (errno != EISDIR && errno != EPERM) return fail(format("remove %s: %s", shown, errnoText(errno)));
  if (depth > 256) return fail(format("remove %s: directories nested too deeply", shown));
  int fd = ::openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return fail(format("open %s: %s", shown, errnoText(errno)));
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    ::close(fd);
    return fail(format("open %s: %s", shown, errnoText(errno)));
  }
  std::vector<std::string> names;
  while (struct dirent* e = ::readdir(dir)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(n);
  }
  Result<void> first;
  for (const auto& n : names) {
    auto r = removeAllAt(::dirfd(dir), n, shown + "/" + n, depth + 1);
    if (!r && first) first = r;
  }
  ::closedir(dir);
  if (::unlinkat(dirFd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT && first) {
    first = fail(format("remove %s: %s", shown, errnoText(errno)));
  }
  return first;
}

// The offered version names the archive to download and the package to
// install, so it may hold only letters, digits, '.', '-', '_' and '+' and
// must not be a ".."-style path element.
bool isPlainVersion(const std::string& v) {
  if (v.empty() || v.size() > 64 || v.find("..") != std::string::npos) return false;
  for (char c : v) {
    bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' || c == '-' ||
              c == '_' || c == '+';
    if (!ok) return false;
  }
  return true;
}

// Makes the directory `path` (one level) with mode 0700, whatever the umask;
// anything already at the path makes it fail.
Result<void> makePrivateDir(const std::string& path) {
  if (::mkdir(path.c_str(), 0700) != 0) return fail(format("mkdir %s: %s", path, errnoText(errno)));
  if (::chmod(path.c_str(), 0700) != 0) return fail(format("chmod %s: %s", path, errnoText(errno)));
  return {};
}

std::string withoutTrailingSlash(std::string p) {
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  return p;
}

Result<void> removeAll(const std::string& path) {
  auto slash = path.rfind('/');
  std::string parent = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  int fd = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fail(format("open %s: %s", parent, errnoText(errno)));
  auto r = removeAllAt(fd, name, path, 0);
  ::close(fd);
  return r;
}

}  // namespace

Result<std::string> App::getNextVersion() {
  api::HttpRequest req;
  req.method = "GET";
  req.url = getDownloadURL(settings, *conf) + "/version.txt";
  // A status request that comes while another one's version request runs
  // takes its answer: the same as a request of its own at that instant.
  return versionFetches.run(req.url, [&]() -> Result<std::string> {
    api::HttpReply rep =
        updateTransport(settings.updateVersionTimeout, settings.caFile, settings.replyLimit).perform(req);
    if (!rep.err) return fail(rep.err.error());
    if (rep.status != 200) return fail(format("error fetching version info: %d", rep.status));
    return std::string(trimSpace(rep.body.value_or("")));
  });
}

Result<void> App::downloadUpdatePackage(const std::string& version, const std::string& path) {
  std::string name = version;
  for (char& c : name) {
    if (c == '.') c = '_';
  }
  api::HttpRequest req;
  req.method = "GET";
  req.url = format("%s/Movralin_%s.zip", getDownloadURL(settings, *conf), name);

  // The file is made once the answer's body starts (or, for an empty body,
  // once the answer is complete): a request that fails leaves no file.
  int fd = -1;
  std::size_t written = 0;
  Result<void> fileErr;
  auto create = [&]() -> bool {
    fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) fileErr = fail(format("open %s: %s", path, errnoText(errno)));
    return fd >= 0;
  };
  auto sink = [&](std::string_view chunk) -> bool {
    if (fd < 0 && !create()) return false;
    if (chunk.size() > settings.updateDownloadLimit - written) {
      fileErr = fail(format("download larger than %s bytes", std::to_string(settings.updateDownloadLimit)));
      return false;
    }
    written += chunk.size();
    while (!chunk.empty()) {
      ssize_t n = ::write(fd, chunk.data(), chunk.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        fileErr = fail(format("write %s: %s", path, errnoText(errno)));
        return false;
      }
      chunk.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  };
  api::HttpReply rep = updateTransport(settings.updateDownloadTimeout, settings.caFile, 0).perform(req, sink);
  if (rep.err && fileErr && fd < 0) create();
  if (fd >= 0) ::close(fd);  // errors from closing are ignored
  if (!fileErr) return fileErr;
  return rep.err;
}

Result<void> App::Update() {
  logger->Info("Checking new updates..");
  auto next = getNextVersion();
  if (!next) {
    logger->Errorf("Cannot check new version: %s", next.error().text);
    return fail(next.error());
  }
  const std::string& version = *next;
  bool useRC = conf->read([](const api::Config& c) { return c.UseRCPackage; });
  if (!(cmpVer(version, kVersion) == 1 || (useRC && version != kVersion))) return {};
  // A text that is to be installed names the archive and the package path:
  // it must be a plain version. One that is not newer is never used.
  if (!isPlainVersion(version)) {
    Error e{format("invalid version text: %s", version)};
    logger->Errorf("Cannot check new version: %s", e.text);
    return fail(e);
  }
  logger->Infof("New version found: %s -> %s", kVersion, version);

  // Scratch files live in a directory of their own that only this process
  // writes, made afresh for each run: nothing another user left there (a
  // file, a directory, a link) can be used or stand in the way.
  const std::string scratch = withoutTrailingSlash(settings.updateDir);
  const std::string archive = scratch + "/tolvaupdate";
  const std::string extractDir = archive + "x";
  (void)removeAll(scratch);  // a failure shows when the directory is made
  if (auto r = makePrivateDir(scratch); !r) {
    logger->Errorf("Update package download failed: %s", r.error().text);
    return r;
  }
  if (auto r = downloadUpdatePackage(version, archive); !r) {
    logger->Errorf("Update package download failed: %s", r.error().text);
    return r;
  }

  if (auto r = makePrivateDir(extractDir); !r) {
    logger->Errorf("Cannot create directory: %s", r.error().text);
    return r;
  }
  if (auto r = unzip(archive, extractDir, settings.updateEntryLimit); !r) {
    logger->Errorf("Update package unzip failed: %s", r.error().text);
    return r;
  }

  const std::string pkg = extractDir + "/Movralin_" + version + ".pkg";
  if (auto r = platform::verifyPackageSignature(pkg, settings.packageTrust, settings.packageSigner); !r) {
    logger->Errorf("Package signature check failed: %s", r.error().text);
    return r;
  }

  ShellResult run = shell(settings.envProgram, {settings.installerProgram, "-pkg", pkg, "-target", "/"});
  if (!run.err) {
    logger->Errorf("installer failed: %s", run.err.error().text);
    return run.err;
  }
  if (run.code != 0) {
    logger->Errorf("installer failed, exit code: %d", run.code);
    return {};
  }
  logger->Infof("Update finished: %s -> %s", kVersion, version);
  return {};
}

}  // namespace movralin::app
