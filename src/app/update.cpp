// The self-update: version check, download, unpacking, signature check and
// installation of a newer package.
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include "api/transport.h"
#include "app/app.h"
#include "app/command.h"
#include "core/format.h"
#include "core/text.h"
#include "core/version.h"
#include "platform/files.h"
#include "update/package_signature.h"
#include "update/unzip.h"
#include "update/version.h"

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

std::string withoutTrailingSlash(std::string p) {
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  return p;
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
    if (rep.error) return fail(*rep.error);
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
  std::optional<platform::WriteFile> file;
  std::size_t written = 0;
  Result<void> fileErr;
  auto create = [&]() -> bool {
    auto f = platform::WriteFile::createExclusive(path, 0666);
    if (!f) {
      fileErr = fail(f.error());
      return false;
    }
    file = std::move(*f);
    return true;
  };
  auto sink = [&](std::string_view chunk) -> bool {
    if (!file && !create()) return false;
    if (chunk.size() > settings.updateDownloadLimit - written) {
      fileErr = fail(format("download larger than %s bytes", std::to_string(settings.updateDownloadLimit)));
      return false;
    }
    written += chunk.size();
    if (auto w = file->write(chunk); !w) {
      fileErr = w;
      return false;
    }
    return true;
  };
  api::HttpReply rep = updateTransport(settings.updateDownloadTimeout, settings.caFile, 0).perform(req, sink);
  if (!rep.error && fileErr && !file) create();
  file.reset();  // closed; errors from closing are ignored
  if (!fileErr) return fileErr;
  if (rep.error) return fail(*rep.error);
  return {};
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
  if (!(update::cmpVer(version, kVersion) == 1 || (useRC && version != kVersion))) return {};
  // A text that is to be installed names the archive and the package path:
  // it must be a plain version. One that is not newer is never used.
  if (!update::isPlainVersion(version)) {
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
  (void)platform::removeTree(scratch);  // a failure shows when the directory is made
  if (auto r = platform::makePrivateDir(scratch); !r) {
    logger->Errorf("Update package download failed: %s", r.error().text);
    return r;
  }
  if (auto r = downloadUpdatePackage(version, archive); !r) {
    logger->Errorf("Update package download failed: %s", r.error().text);
    return r;
  }

  if (auto r = platform::makePrivateDir(extractDir); !r) {
    logger->Errorf("Cannot create directory: %s", r.error().text);
    return r;
  }
  if (auto r = update::unzip(archive, extractDir, settings.updateEntryLimit); !r) {
    logger->Errorf("Update package unzip failed: %s", r.error().text);
    return r;
  }

  const std::string pkg = extractDir + "/Movralin_" + version + ".pkg";
  if (auto r = update::verifyPackageSignature(pkg, settings.packageTrust, settings.packageSigner); !r) {
    logger->Errorf("Package signature check failed: %s", r.error().text);
    return r;
  }

  auto code = shell(settings.envProgram, {settings.installerProgram, "-pkg", pkg, "-target", "/"});
  if (!code) {
    logger->Errorf("installer failed: %s", code.error().text);
    return fail(code.error());
  }
  if (*code != 0) {
    logger->Errorf("installer failed, exit code: %d", *code);
    return {};
  }
  logger->Infof("Update finished: %s -> %s", kVersion, version);
  return {};
}

}  // namespace movralin::app
