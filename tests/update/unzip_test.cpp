#include "update/unzip.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "kit/temp_dir.h"
#include "kit/xar_builder.h"

namespace movralin::update {
namespace {

using testkit::readFileOrEmpty;
using testkit::TempDir;
using testkit::writeZip;
using testkit::ZipEntry;
using testkit::ZipKind;

mode_t currentUmask() {
  mode_t m = ::umask(0);
  ::umask(m);
  return m;
}

bool exists(const std::string& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

class Unzip : public ::testing::Test {
 protected:
  TempDir tmp;
  std::string dest = tmp.file("out");
  std::string outside = tmp.file("outside");
  std::string archive = tmp.file("a.zip");

  void SetUp() override {
    ASSERT_EQ(::mkdir(dest.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(outside.c_str(), 0755), 0);
  }
  Result<void> unzipEntries(const std::vector<ZipEntry>& entries) {
    writeZip(archive, entries);
    return unzip(archive, dest);
  }
};

TEST_F(Unzip, WritesFilesDirectoriesAndLinksAsRegularFiles) {
  const mode_t mask = currentUmask();
  auto r = unzipEntries({
      {"Movralin_2.2.4.pkg", "package bytes", ZipKind::File, 0644},
      {"docs/", "", ZipKind::Dir, 0755},
      {"bin", "", ZipKind::Dir, 0700},  // a directory by its mode alone
      {"bin/tool", "#!/bin/sh\n", ZipKind::File, 04755},
      {"deep/er/file", "x", ZipKind::File, 0600},
      {"link", "/etc/passwd", ZipKind::Symlink, 0777},
      {"/abs/name", "inside", ZipKind::File, 0644},  // joined below the destination
  });
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(readFileOrEmpty(dest + "/Movralin_2.2.4.pkg"), "package bytes");
  EXPECT_TRUE(std::filesystem::is_directory(dest + "/docs"));
  EXPECT_TRUE(std::filesystem::is_directory(dest + "/bin"));
  EXPECT_EQ(readFileOrEmpty(dest + "/deep/er/file"), "x");
  EXPECT_EQ(readFileOrEmpty(dest + "/abs/name"), "inside");
  // Permission bits of the archive, set-id bits dropped, umask applied.
  EXPECT_EQ(testkit::fileMode(dest + "/bin/tool"), 0755 & ~mask);
  EXPECT_EQ(testkit::fileMode(dest + "/deep/er/file"), 0600 & ~mask);
  EXPECT_EQ(testkit::fileMode(dest + "/bin"), 0777 & ~mask);  // directories: 0777 before the umask
  // The link entry is a plain file holding its target.
  EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(dest + "/link")));
  EXPECT_EQ(readFileOrEmpty(dest + "/link"), "/etc/passwd");
}

TEST_F(Unzip, RefusesNamesOutsideTheDestination) {
  const std::string parent = tmp.path();
  struct Case {
    const char* name;
    std::string shown;  // the cleaned path in the error
  } cases[] = {
      {"../evil", parent + "/evil"},
      {"a/../../evil", parent + "/evil"},
      {"/../evil", parent + "/evil"},
      {"../out2/evil", parent + "/out2/evil"},  // a sibling sharing the prefix
      {".", dest},
      {"a/..", dest},
      {"./", dest},
      {"/", dest},
  };
  for (const auto& c : cases) {
    auto r = unzipEntries({{"first", "1"}, {c.name, "evil"}, {"after", "2"}});
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().text, "invalid file path: " + c.shown) << c.name;
    // Entries before the bad one stay; nothing after it is written.
    EXPECT_EQ(readFileOrEmpty(dest + "/first"), "1");
    EXPECT_FALSE(exists(dest + "/after")) << c.name;
    EXPECT_FALSE(exists(parent + "/evil"));
    EXPECT_FALSE(exists(parent + "/out2"));
    std::filesystem::remove(dest + "/first");
  }
}

TEST_F(Unzip, NeverWritesThroughLinksOrKindChanges) {
  std::string victim = outside + "/victim";
  struct Case {
    const char* what;
    std::vector<ZipEntry> entries;
  } cases[] = {
      {"link entry then a file below it", {{"l", outside, ZipKind::Symlink, 0777}, {"l/victim", "evil"}}},
      {"directory then a file of the same name", {{"d/", "", ZipKind::Dir, 0755}, {"d", "evil"}}},
      {"file then a directory of the same name", {{"f", "x"}, {"f/", "", ZipKind::Dir, 0755}}},
      {"file then a file below it", {{"g", "x"}, {"g/victim", "evil"}}},
  };
  for (const auto& c : cases) {
    std::filesystem::remove_all(dest);
    ASSERT_EQ(::mkdir(dest.c_str(), 0755), 0);
    auto r = unzipEntries(c.entries);
    EXPECT_FALSE(r) << c.what;
    EXPECT_FALSE(exists(victim)) << c.what;
  }
}

TEST_F(Unzip, RefusesExistingLinksAndSpecialFilesInTheDestination) {
  std::string victim = outside + "/victim";
  struct Case {
    const char* what;
    std::function<void()> prepare;
    const char* entry;
    const char* error;
  } cases[] = {
      {"symbolic link to a directory", [&] { ASSERT_EQ(::symlink(outside.c_str(), (dest + "/sub").c_str()), 0); },
       "sub/victim", "refusing to follow a symbolic link"},
      {"symbolic link to a file",
       [&] {
         tmp.write("outside/victim", "original");
         ASSERT_EQ(::symlink(victim.c_str(), (dest + "/f").c_str()), 0);
       },
       "f", "refusing to follow a symbolic link"},
      {"hard link to a file",
       [&] {
         tmp.write("outside/victim", "original");
         ASSERT_EQ(::link(victim.c_str(), (dest + "/h").c_str()), 0);
       },
       "h", "file has other links"},
      {"named pipe", [&] { ASSERT_EQ(::mkfifo((dest + "/p").c_str(), 0644), 0); }, "p", "not a regular file"},
  };
  for (const auto& c : cases) {
    std::filesystem::remove_all(dest);
    std::filesystem::remove_all(victim);
    ASSERT_EQ(::mkdir(dest.c_str(), 0755), 0);
    c.prepare();
    auto r = unzipEntries({{c.entry, "evil"}});
    ASSERT_FALSE(r) << c.what;
    EXPECT_NE(r.error().text.find(c.error), std::string::npos) << c.what << ": " << r.error().text;
    std::string left = readFileOrEmpty(victim);
    EXPECT_TRUE(left.empty() || left == "original") << c.what;
  }
}

TEST_F(Unzip, ExistingRegularFileIsTruncated) {
  tmp.write("out/f", "a much longer earlier content");
  auto r = unzipEntries({{"f", "new"}});
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(readFileOrEmpty(dest + "/f"), "new");
}

TEST_F(Unzip, ReportsUnreadableArchives) {
  // A stored entry whose data is changed afterwards fails its CRC check.
  writeZip(archive, {{"Movralin_2.2.4.pkg", "AAAAAAAAAAAAAAAAAAAAAAAA"}});
  std::string bytes = readFileOrEmpty(archive);
  auto pos = bytes.find("AAAAAAAAAAAAAAAAAAAAAAAA");
  ASSERT_NE(pos, std::string::npos);
  bytes[pos + 3] = 'B';
  tmp.write("a.zip", bytes);
  auto crc = unzip(archive, dest);
  ASSERT_FALSE(crc);
  EXPECT_EQ(crc.error().text, "read Movralin_2.2.4.pkg: CRC error");

  tmp.write("page.zip", "<html>Not Found</html>");
  auto page = unzip(tmp.file("page.zip"), dest);
  ASSERT_FALSE(page);
  EXPECT_EQ(page.error().text, "Not a zip archive");

  auto missing = unzip(tmp.file("missing.zip"), dest);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text, "open " + tmp.file("missing.zip") + ": No such file or directory");
}

}  // namespace
}  // namespace movralin::update
