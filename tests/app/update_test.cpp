/*
 * Drives the update flow of the app against a local HTTPS server. A version request fetches a
 * version text from one download path, or from its rc path when the config asks for release
 * candidates. When that version is to be installed, a ZIP named after it, with dots as
 * underscores, is downloaded into a private scratch directory and extracted next to it. The
 * package inside must carry the expected signer's signature, chained to the configured trust root,
 * before the installer program runs. The fixture owns the server, the settings and the app, and
 * makeApp must be called again after any change to the settings.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "app/app.h"
#include "core/text.h"
#include "kit/app_fixture.h"
#include "kit/https_server.h"
#include "kit/signing_identity.h"
#include "kit/temp_dir.h"
#include "kit/xar_builder.h"

namespace movralin::app {
namespace {

using namespace std::chrono_literals;
using testkit::Answer;
using testkit::answer;
using testkit::readFileOrEmpty;
using testkit::SigningIdentity;
using testkit::XarSpec;
using testkit::ZipEntry;

// Every signing identity made for these tests carries this name; the settings expect it unless a
// test changes them.
constexpr const char* kSigner = "Movralin Update Signer";

// The second pair copies the signer name and even the key of the trusted leaf, so the certificate
// chain is the only thing that sets them apart.
struct Identities {
  SigningIdentity root = testkit::makeRootIdentity("Update Test Root");
  SigningIdentity leaf = testkit::issueIdentity(root, kSigner);
  SigningIdentity otherRoot = testkit::makeRootIdentity("Other Root");
  SigningIdentity otherLeaf = testkit::issueIdentity(otherRoot, kSigner, {.keyPem = leaf.keyPem});
};

const Identities& ids() {
  // Built on the first call and never deleted, so every test shares one set of keys and the
  // reference stays valid until the process exits.
  static const Identities* i = new Identities();
  return *i;
}

// The package is signed by the trusted leaf and carries no further certificates.
XarSpec signedPackage() {
  XarSpec s;
  s.signer = testkit::XarSigner{ids().leaf, {}};
  return s;
}

// The version as it appears in the archive's name.
std::string underscored(std::string v) {
  // For example, "2.2.4" becomes "2_2_4".
  for (char& c : v) {
    if (c == '.') c = '_';
  }
  return v;
}

// lstat rather than stat, so a symbolic link counts as present even when it dangles.
bool exists(const std::string& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

class Update : public ::testing::Test {
 protected:
  testkit::TempDir dir;
  testkit::HttpsServer server;
  Settings settings;
  testkit::TestApp app;
  // scratch is the configured update directory, archive is the download file inside it, and
  // extractDir is that path with "x" appended; makeApp sets all three.
  std::string scratch;
  std::string archive;
  std::string extractDir;

  void SetUp() override {
    dir.write("Config.json", "{}", 0600);
    settings = testkit::testSettings(dir);
    settings.portalAddress = server.baseUrl();
    settings.caFile = server.caFile();
    settings.packageSigner = kSigner;
    // The trust file holds only the test root's certificate.
    settings.packageTrust = dir.write("trust.pem", ids().root.certPem);
    // The installer stand-in records its arguments, ends by SIGKILL when
    // installer.kill exists, and otherwise exits with the status found in
    // installer.code (0 when absent).
    settings.installerProgram =
        dir.script("bin/installer", "printf '%s\\n' \"$@\" > " + dir.file("installer.args") + "\n[ -f " +
                                        dir.file("installer.kill") + " ] && kill -KILL $$\nexit $(cat " +
                                        dir.file("installer.code") + " 2>/dev/null || echo 0)\n");
    makeApp();
  }

  // The app reads the settings when it is built, so a test that changes them rebuilds it here; the
  // scratch paths are taken from the settings again at the same time.
  void makeApp() {
    scratch = settings.updateDir;
    archive = scratch + "/tolvaupdate";
    extractDir = archive + "x";
    auto a = testkit::makeApp(dir, settings);
    ASSERT_TRUE(a) << a.error().text;
    app = std::move(*a);
  }

  void setRC(bool rc) {
    app->conf->update([&](api::Config& c) { c.UseRCPackage = rc; });
  }

  void serveVersion(const std::string& text, int status = 200, const std::string& base = "/download/mac") {
    // A path is registered again to change its answer, and later calls get the newer handler.
    server.on("GET", base + "/version.txt", [=](const testkit::RecordedRequest&) { return answer(status, text); });
  }

  // Serves the archive of `version` (a ZIP holding `entries`) below `base`.
  void serveArchive(const std::string& version, const std::vector<ZipEntry>& entries,
                    const std::string& base = "/download/mac") {
    // The ZIP is written to disk, read back, and the bytes are captured by value, so the handler
    // does not depend on the file afterwards.
    std::string zipPath = dir.file("served.zip");
    testkit::writeZip(zipPath, entries);
    std::string bytes = readFileOrEmpty(zipPath);
    server.on("GET", base + "/Movralin_" + underscored(version) + ".zip",
              [bytes](const testkit::RecordedRequest&) { return answer(200, bytes); });
  }

  void servePackage(const std::string& version, const XarSpec& pkg, const std::string& base = "/download/mac") {
    // The entry keeps the dots in the version ("Movralin_2.2.4.pkg"), while the archive's own name
    // uses underscores.
    serveArchive(version, {{"Movralin_" + version + ".pkg", testkit::buildXar(pkg)}}, base);
  }

  // Only the installer script writes installer.args, so this file appearing means the installer
  // ran.
  bool installerRan() const { return exists(dir.file("installer.args")); }

  // Request paths come back in the order the server received them.
  std::vector<std::string> paths() const {
    std::vector<std::string> out;
    for (const auto& r : server.requests()) out.push_back(r.path);
    return out;
  }

  // Whether a line at `level` carries exactly `msg`.
  bool logged(const std::string& level, const std::string& msg) const {
    // Matches only lines at the given level whose msg value, after trailing newlines are dropped,
    // equals msg exactly, with or without quotes; a substring is never enough.
    std::string quoted = "\"" + msg + "\"";
    for (const auto& line : app.log->lines()) {
      if (line.find("level=" + level + " ") == std::string::npos) continue;
      auto pos = line.find(" msg=");
      if (pos == std::string::npos) continue;
      std::string m = line.substr(pos + 5);
      while (!m.empty() && m.back() == '\n') m.pop_back();
      if (m == msg || m == quoted) return true;
    }
    return false;
  }
};

TEST_F(Update, VersionRequest) {
  // Surrounding spaces and the CRLF ending are trimmed from the answer.
  serveVersion(" 2.2.4\r\n");
  auto v = app->getNextVersion();
  ASSERT_TRUE(v) << v.error().text;
  EXPECT_EQ(*v, "2.2.4");

  // Release candidates come from their own path, chosen at each request.
  serveVersion("2.2.5-rc1", 200, "/download/mac/rc");
  setRC(true);
  v = app->getNextVersion();
  ASSERT_TRUE(v) << v.error().text;
  EXPECT_EQ(*v, "2.2.5-rc1");
  EXPECT_EQ(paths(), (std::vector<std::string>{"/download/mac/version.txt", "/download/mac/rc/version.txt"}));

  serveVersion("missing", 404, "/download/mac/rc");
  v = app->getNextVersion();
  ASSERT_FALSE(v);
  // A non-200 status becomes an error that carries the status code.
  EXPECT_EQ(v.error().text, "error fetching version info: 404");
}

TEST_F(Update, VersionRequestsRunBesideAnUpdate) {
  // Status requests ask for the version while the update task runs.
  serveVersion("2.2.4");
  servePackage("2.2.4", signedPackage());
  std::atomic<int> ok{0};
  std::vector<std::thread> askers;
  // Four threads make five requests each, 20 in all, while the update runs; every one of them must
  // return the version.
  for (int i = 0; i < 4; ++i) {
    askers.emplace_back([&] {
      for (int j = 0; j < 5; ++j) {
        auto v = app->getNextVersion();
        if (v && *v == "2.2.4") ++ok;
      }
    });
  }
  auto r = app->Update();
  for (auto& t : askers) t.join();
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(ok.load(), 20);
  EXPECT_TRUE(installerRan());
}

// The running version is 2.2.3. With rc off, only a newer version installs; versions compare as
// numbers, so 2.2.10 beats 2.2.3, and 2.2.3-rc1 counts as newer. With rc on, any version other
// than the current one installs, older ones included.
TEST_F(Update, DecidesWhatToInstall) {
  struct Case {
    const char* offered;
    bool rc;
    bool installs;
  } cases[] = {
      {"2.2.3\n", false, false}, {"2.2.3", true, false}, {"2.2.2", false, false}, {"2.2.2", true, true},
      {"2.2.10", false, true},   {"2.2.10", true, true}, {"1.0", true, true},     {"2.2.3-rc1", false, true},
  };
  for (const auto& c : cases) {
    std::string base = c.rc ? "/download/mac/rc" : "/download/mac";
    // The trimmed text is what names the package and appears in the log lines.
    std::string version = std::string(trimSpace(c.offered));
    server.clearRequests();
    app.log->clear();
    std::filesystem::remove(dir.file("installer.args"));
    setRC(c.rc);
    serveVersion(c.offered, 200, base);
    servePackage(version, signedPackage(), base);

    auto r = app->Update();
    ASSERT_TRUE(r) << c.offered << ": " << r.error().text;
    EXPECT_TRUE(logged("INFO", "Checking new updates..")) << c.offered;
    EXPECT_EQ(logged("INFO", "New version found: 2.2.3 -> " + version), c.installs) << c.offered;
    EXPECT_EQ(installerRan(), c.installs) << c.offered << " rc=" << c.rc;
    if (c.installs) {
      EXPECT_EQ(paths().back(), base + "/Movralin_" + underscored(version) + ".zip");
      EXPECT_TRUE(logged("INFO", "Update finished: 2.2.3 -> " + version)) << c.offered;
    } else {
      // A version that is not installed ends the run after the version request and a single log
      // line.
      EXPECT_EQ(paths().size(), 1u) << c.offered;
      EXPECT_EQ(app.log->lines().size(), 1u) << c.offered;
    }
  }
}

TEST_F(Update, InstallsASignedPackage) {
  // Leftovers in the scratch directory (open to all, as another user might
  // have made it) are cleared first; a link there is removed, never followed.
  testkit::TempDir outside;
  std::string kept = outside.write("kept", "kept");
  dir.write("update/tolvaupdatex/old/file", "old");
  // Mode 0777 lets anyone write to the scratch directory; the update must take it back to 0700.
  ASSERT_EQ(::chmod(scratch.c_str(), 0777), 0);
  // A link sits where the archive will be downloaded, and a second one inside the old extraction
  // content points out of the tree.
  ASSERT_EQ(::symlink(kept.c_str(), archive.c_str()), 0);
  ASSERT_EQ(::symlink(outside.path().c_str(), (extractDir + "/old/escape").c_str()), 0);

  serveVersion("2.2.4\n");
  servePackage("2.2.4", signedPackage());
  mode_t mask = ::umask(0);  // the scratch directories are private whatever the umask
  auto r = app->Update();
  ::umask(mask);
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(testkit::fileMode(scratch), 0700u);
  EXPECT_EQ(testkit::fileMode(extractDir), 0700u);
  EXPECT_EQ(testkit::listDir(scratch), (std::vector<std::string>{"tolvaupdate", "tolvaupdatex"}));

  std::string pkg = extractDir + "/Movralin_2.2.4.pkg";
  // The installer gets "-pkg", the extracted package path, "-target" and "/", one per line.
  EXPECT_EQ(readFileOrEmpty(dir.file("installer.args")), "-pkg\n" + pkg + "\n-target\n/\n");
  EXPECT_TRUE(logged("INFO", "New version found: 2.2.3 -> 2.2.4"));
  EXPECT_TRUE(logged("INFO", "Update finished: 2.2.3 -> 2.2.4"));
  // Both scratch paths stay; the old content is gone, what was outside stays.
  EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(archive)));
  EXPECT_EQ(testkit::listDir(extractDir), std::vector<std::string>{"Movralin_2.2.4.pkg"});
  EXPECT_EQ(readFileOrEmpty(kept), "kept");
  EXPECT_EQ(testkit::listDir(outside.path()), std::vector<std::string>{"kept"});
}

TEST_F(Update, PackagesWithoutTheExpectedSignatureAreNeverInstalled) {
  struct Case {
    const char* what;
    std::function<void(XarSpec&)> change;
    std::string reason;
  } cases[] = {
      {"unsigned", [](XarSpec& s) { s.signer.reset(); }, "package is not signed"},
      {"another identity",
       [](XarSpec& s) {
         // The package carries the other root's certificate, but that root is not in the trust
         // file, so verification stops at a self-signed certificate.
         s.signer = testkit::XarSigner{ids().otherLeaf, {ids().otherRoot.certPem}};
       },
       "untrusted signing certificate: self-signed certificate in certificate chain"},
      {"tampered", [](XarSpec& s) { s.tamper = testkit::XarTamper::HeapData; },
       "checksum mismatch in file data of Distribution"},
  };
  serveVersion("2.2.4");
  for (const auto& c : cases) {
    XarSpec pkg = signedPackage();
    c.change(pkg);
    servePackage("2.2.4", pkg);
    app.log->clear();
    auto r = app->Update();
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().text, c.reason) << c.what;
    EXPECT_TRUE(logged("ERROR", "Package signature check failed: " + c.reason)) << c.what;
    EXPECT_FALSE(installerRan()) << c.what;
  }
  // A signer name that the valid signature does not carry; the app is rebuilt so the new setting
  // takes effect.
  settings.packageSigner = "Somebody Else";
  makeApp();
  servePackage("2.2.4", signedPackage());
  auto r = app->Update();
  ASSERT_FALSE(r);
  EXPECT_TRUE(
      logged("ERROR", std::string("Package signature check failed: package signed by another identity: ") + kSigner));
  EXPECT_FALSE(installerRan());
}

TEST_F(Update, FailuresAreLoggedAndStopTheRun) {
  const std::string pkgName = "Movralin_2.2.4.pkg";
  struct Case {
    const char* what;
    std::function<void()> prepare;
    bool returnsError;
    std::string logLine;  // at error level
    bool installerRuns = false;
  } cases[] = {
      {"version 404", [&] { serveVersion("nope", 404); }, true,
       "Cannot check new version: error fetching version info: 404"},
      {"archive answered with an error page",
       [&] { server.on("GET", "/download/mac/Movralin_2_2_4.zip", [](auto&) { return answer(404, "not found"); }); },
       true, "Update package unzip failed: Not a zip archive"},
      {"entry outside the extraction directory",
       [&] {
         // "../evil" resolves to scratch/evil, outside the extraction directory; the check at the
         // end confirms that it is never created.
         serveArchive("2.2.4", {{"../evil", "x"}, {pkgName, testkit::buildXar(signedPackage())}});
       },
       true, "Update package unzip failed: invalid file path: " + scratch + "/evil"},
      {"entry naming the extraction directory",
       [&] {
         // "./" resolves to the extraction directory itself, which is refused as well.
         serveArchive("2.2.4", {{"./", ""}});
       },
       true, "Update package unzip failed: invalid file path: " + extractDir},
      {"package missing from the archive",
       [&] {
         // The archive unpacks cleanly, but the expected package file is absent, so the open fails
         // during the signature check.
         serveArchive("2.2.4", {{"Movralin_2.2.5.pkg", "x"}});
       },
       true, "Package signature check failed: open " + extractDir + "/" + pkgName + ": No such file or directory"},
      {"installer exits with 1",
       [&] {
         servePackage("2.2.4", signedPackage());
         // A failing installer is logged at error level, yet Update still returns success; the
         // same holds in the signal case below, where the exit code is -1.
         dir.write("installer.code", "1");
       },
       false, "installer failed, exit code: 1", true},
      {"installer ended by a signal",
       [&] {
         servePackage("2.2.4", signedPackage());
         dir.write("installer.kill", "");
       },
       false, "installer failed, exit code: -1", true},
  };
  for (const auto& c : cases) {
    // State left by the previous case is cleared so that each case starts with no archive, no
    // extraction directory and no installer files.
    std::filesystem::remove_all(archive);
    std::filesystem::remove_all(extractDir);
    std::filesystem::remove(dir.file("installer.args"));
    std::filesystem::remove(dir.file("installer.code"));
    std::filesystem::remove(dir.file("installer.kill"));
    serveVersion("2.2.4");
    c.prepare();
    app.log->clear();
    auto r = app->Update();
    EXPECT_EQ(!r, c.returnsError) << c.what;
    EXPECT_TRUE(logged("ERROR", c.logLine)) << c.what << "\n" << testing::PrintToString(app.log->messages());
    EXPECT_EQ(installerRan(), c.installerRuns) << c.what;
    EXPECT_FALSE(exists(scratch + "/evil")) << c.what;
  }
}

TEST_F(Update, UnreachableServerAndUnstartableInstaller) {
  // Nothing listens: the version request fails with the client's error.
  settings.portalAddress = "https://127.0.0.1:9";
  makeApp();
  auto r = app->Update();
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().text.empty());
  EXPECT_TRUE(logged("ERROR", "Cannot check new version: " + r.error().text));

  // The launcher cannot be started: an error, and the run stops.
  settings.portalAddress = server.baseUrl();
  // The installer is started through the env program named in the settings, and that program is
  // missing here.
  settings.envProgram = dir.file("no-such-env");
  makeApp();
  serveVersion("2.2.4");
  servePackage("2.2.4", signedPackage());
  r = app->Update();
  ASSERT_FALSE(r);
  EXPECT_TRUE(logged("ERROR", "installer failed: " + r.error().text)) << r.error().text;
  EXPECT_FALSE(installerRan());
}

TEST_F(Update, ServersThatStopAnswering) {
  // A version server that never answers: the version time-out ends the run.
  settings.updateVersionTimeout = 300ms;
  makeApp();
  server.on("GET", "/download/mac/version.txt", [](const testkit::RecordedRequest&) {
    Answer a = answer(200, "2.2.4");
    a.delay = 1h;
    return a;
  });
  auto t0 = std::chrono::steady_clock::now();
  auto r = app->Update();
  auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text.find("timed out"), std::string::npos) << r.error().text;
  EXPECT_TRUE(logged("ERROR", "Cannot check new version: " + r.error().text)) << r.error().text;
  EXPECT_LT(took, 2 * settings.updateVersionTimeout);
  // Only the version request is made; nothing is downloaded.
  EXPECT_EQ(paths(), std::vector<std::string>{"/download/mac/version.txt"});

  // A download that breaks off in the middle of the body: the run stops
  // before the extraction directory is made, and nothing is installed.
  serveVersion("2.2.4");
  std::string zipPath = dir.file("served.zip");
  testkit::writeZip(zipPath, {{"Movralin_2.2.4.pkg", testkit::buildXar(signedPackage())}});
  std::string bytes = readFileOrEmpty(zipPath);
  server.on("GET", "/download/mac/Movralin_2_2_4.zip", [bytes](const testkit::RecordedRequest&) {
    Answer a = answer(200, bytes);
    // Only half of the archive body is sent; the run stops before extraction, so the extraction
    // directory is never made.
    a.cutBodyAfter = bytes.size() / 2;
    return a;
  });
  app.log->clear();
  r = app->Update();
  ASSERT_FALSE(r);
  EXPECT_TRUE(logged("ERROR", "Update package download failed: " + r.error().text)) << r.error().text;
  EXPECT_FALSE(exists(extractDir));
  EXPECT_FALSE(installerRan());
}

TEST_F(Update, ScratchDirectoryThatCannotBeMade) {
  dir.write("plain", "a file, not a directory");
  // The parent of the update directory is a regular file, so mkdir fails with ENOTDIR.
  settings.updateDir = dir.file("plain/update");
  makeApp();
  serveVersion("2.2.4");
  servePackage("2.2.4", signedPackage());
  auto r = app->Update();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "mkdir " + scratch + ": Not a directory");
  EXPECT_TRUE(logged("ERROR", "Update package download failed: " + r.error().text));
  // The scratch directory is made after the version request and before the download, so only one
  // request reaches the server.
  EXPECT_EQ(server.requests().size(), 1u);  // the version only
  EXPECT_FALSE(installerRan());
}

TEST_F(Update, DownloadAndUnpackedFilesAreBounded) {
  const std::string xar = testkit::buildXar(signedPackage());
  struct Case {
    std::size_t downloadLimit;
    std::size_t entryLimit;
    std::string logLine;
  } cases[] = {
      {1000, 1u << 30, "Update package download failed: download larger than 1000 bytes"},
      {1u << 30, 100, "Update package unzip failed: Movralin_2.2.4.pkg: entry larger than 100 bytes"},
  };
  for (const auto& c : cases) {
    // Each case lowers one of the two limits; the app is rebuilt so it reads the new values.
    settings.updateDownloadLimit = c.downloadLimit;
    settings.updateEntryLimit = c.entryLimit;
    makeApp();
    serveVersion("2.2.4");
    serveArchive("2.2.4", {{"Movralin_2.2.4.pkg", xar}});
    auto r = app->Update();
    EXPECT_FALSE(r);
    EXPECT_TRUE(logged("ERROR", c.logLine)) << testing::PrintToString(app.log->messages());
    EXPECT_FALSE(installerRan());
  }
}

TEST_F(Update, DownloadCreatesTheFileExclusively) {
  servePackage("2.2.4", signedPackage());
  std::string path = dir.file("dl");
  // downloadUpdatePackage is called on its own here, without a version request.
  auto r = app->downloadUpdatePackage("2.2.4", path);
  ASSERT_TRUE(r) << r.error().text;
  // The umask can only be read by setting it, so it is set and put straight back; with umask 022
  // the expected mode is 0644.
  mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(testkit::fileMode(path), 0666 & ~mask);
  EXPECT_EQ(server.requests().back().path, "/download/mac/Movralin_2_2_4.zip");

  // An existing entry of any kind is never written through or replaced.
  testkit::TempDir outside;
  std::string target = outside.write("target", "untouched");
  ASSERT_EQ(::symlink(target.c_str(), dir.file("link").c_str()), 0);
  // An existing regular file and a symbolic link both fail with "File exists", and the link's
  // target is left untouched.
  for (const std::string& name : {std::string("dl"), std::string("link")}) {
    auto again = app->downloadUpdatePackage("2.2.4", dir.file(name));
    ASSERT_FALSE(again) << name;
    EXPECT_EQ(again.error().text, "open " + dir.file(name) + ": File exists");
  }
  EXPECT_EQ(readFileOrEmpty(target), "untouched");

  // The status is not examined: an error page is stored like any body.
  server.on("GET", "/download/mac/Movralin_9_9_9.zip", [](auto&) { return answer(404, "<h1>Not Found</h1>"); });
  // The 404 body is stored as the download, because the status is never checked.
  auto page = app->downloadUpdatePackage("9.9.9", dir.file("page"));
  ASSERT_TRUE(page) << page.error().text;
  EXPECT_EQ(readFileOrEmpty(dir.file("page")), "<h1>Not Found</h1>");

  // A request that fails before any of the body arrived leaves no file.
  server.on("GET", "/download/mac/Movralin_3_0.zip", [](auto&) {
    Answer a = answer(200, "the body that never comes");
    // When the body is dropped, no file is left behind at the path.
    a.dropBody = true;
    return a;
  });
  auto broken = app->downloadUpdatePackage("3.0", dir.file("none"));
  EXPECT_FALSE(broken);
  EXPECT_FALSE(exists(dir.file("none")));
}

}  // namespace
}  // namespace movralin::app

namespace movralin::app {
namespace {

TEST_F(Update, VersionTextsThatAreNotPlainVersionsAreRefusedWhenTheyWouldBeUsed) {
  // A text to be installed names the archive and the package path: it may
  // not climb out of the extraction directory or carry anything but a
  // version's characters.
  struct Case {
    const char* offered;
    bool rc;
  } refused[] = {{"9.9.9/../../../etc/x", false}, {"9 9", false}, {"../9", true}, {"<html>9</html>", true}};
  // These texts would be installed, being newer or asked for with rc on, so they are refused
  // before any archive request; "9 9" is refused for its space.
  for (const auto& c : refused) {
    server.clearRequests();
    app.log->clear();
    setRC(c.rc);
    const std::string base = c.rc ? "/download/mac/rc" : "/download/mac";
    serveVersion(c.offered, 200, base);
    auto r = app->Update();
    ASSERT_FALSE(r) << c.offered;
    EXPECT_EQ(r.error().text, std::string("invalid version text: ") + c.offered);
    EXPECT_TRUE(logged("ERROR", std::string("Cannot check new version: invalid version text: ") + c.offered));
    EXPECT_EQ(paths(), std::vector<std::string>{base + "/version.txt"}) << c.offered;
    EXPECT_FALSE(installerRan());
  }
  // A text that is not newer is never used: the run ends quietly, as for
  // any version that is not to be installed (an empty file, an error page
  // answered with 200).
  setRC(false);
  // With rc off, these texts never count as newer, so the run ends quietly after the version
  // request; "../9" is refused only when rc is on.
  for (const char* offered : {"", "<html>not found</html>", "../9"}) {
    server.clearRequests();
    app.log->clear();
    serveVersion(offered);
    auto r = app->Update();
    EXPECT_TRUE(r) << offered;
    EXPECT_TRUE(app.log->has("Checking new updates..")) << offered;
    EXPECT_EQ(app.log->lines().size(), 1u) << offered;
    EXPECT_EQ(paths(), std::vector<std::string>{"/download/mac/version.txt"}) << offered;
  }
}

}  // namespace
}  // namespace movralin::app
