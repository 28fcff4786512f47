/*
 * Checks writeCorefile, which renders the config record into the forwarder's .config file, and
 * getOrigServers, which reads the resolver list from .orig. Whole rendered texts are compared: a
 * first server block with an optional cache, an A-only view, the movralin plugin lines, per-domain
 * forward blocks and the service resolvers, then a second block that forwards to the original
 * servers behind an optional AAAA filter. Further tests cover values that are not plain words
 * being dropped with a log line, the fallback server list, file modes and write errors.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "app/app.h"
#include "kit/app_fixture.h"

namespace movralin::app {
namespace {

using testkit::readFileOrEmpty;

class CorefileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir.write("Config.json", "{}", 0600);
    auto a = testkit::makeApp(dir);
    ASSERT_TRUE(a) << a.error().text;
    app = std::move(*a);
  }
  void set(const std::function<void(api::Config&)>& f) { app->conf->update(f); }
  // Reads the rendered file from the support directory.
  std::string written() { return readFileOrEmpty(dir.file(".config")); }

  testkit::TempDir dir;
  testkit::TestApp app;
};

// The closing part shared by every forward block.
const std::string kMaxFails = "{\n\t\tmax_fails 0\n\t}\n";

TEST_F(CorefileTest, EveryOptionalPartOff) {
  // The fe80::1 entry is left out of the second block's forward list.
  dir.write(".orig", "192.168.1.1 fe80::1 10.0.0.1\n");
  set([](api::Config& c) {
    c.GroupS = "S1";
    c.GroupK = "K1";
    c.IP = "10.0.0.2";
    c.MAC = "aa:bb:cc:dd:ee:ff";
    c.Dnsservers = "192.0.2.10 192.0.2.11";
    // DropAaaa 2 adds no AAAA filter; 1 does, as the next test shows.
    c.DropAaaa = 2;
    c.IsSmartcacheEnabled = 1;
    // The user's smart-cache switch-off wins over it being enabled: no cache block.
    c.IsUserDisabledSmartcache = 1;
    c.EnableSslBlockPage = true;
    // An empty SSL list still leaves the blank option line in the plugin block.
    c.SSLBlockPageIPs = std::vector<std::string>{};
  });
  ASSERT_TRUE(app->writeCorefile());
  std::string want =
      ". {\n\tbind 127.0.0.1\n\tlog\n"
      "\n"
      "\tview default {\n\t\texpr type() in ['A']\n\t}\n"
      "\tmovralin {\n"
      "\t\tgroup_s S1\n\t\tgroup_k K1\n\t\tip 10.0.0.2\n\t\tmac aa:bb:cc:dd:ee:ff\n"
      "\t\tattach_domain \n\t\tdont_touch_domains \n"
      "\t\t\n"
      "\t}\n"
      "\n"
      "\tforward . 192.0.2.10 192.0.2.11 {\n\t\tmax_fails 0\n\t}\n\n}\n"
      ". {\n\tbind 127.0.0.1\n\tlog\n\t\n"
      "\tforward . 192.168.1.1 10.0.0.1 {\n\t\tmax_fails 0\n\t}\n\n}\n";
  EXPECT_EQ(written(), want);
  // A newly made file gets mode 0600.
  EXPECT_EQ(testkit::fileMode(dir.file(".config")), 0600u);
  EXPECT_FALSE(app.log->has("Error reading original servers"));
}

TEST_F(CorefileTest, DomainsForwardsAndEveryOptionalPartOn) {
  set([](api::Config& c) {
    c.GroupS = "S";
    c.GroupK = "K";
    c.IP = "10.0.0.2";
    c.MAC = "m";
    c.AttachDomain = ".example";
    // Entries are split at commas and trimmed; "." is dropped, .corp.example gets no forward block
    // because it ends with the attach domain, and every other entry gets one named without its
    // first character.
    c.DontTouchDomains = ".corp.example, .,  .lan , .corp.example.sub";
    c.Dnsservers = "192.0.2.10";
    c.IsSmartcacheEnabled = 1;
    c.EnableSslBlockPage = true;
    c.BlockpageIPS = std::vector<std::string>{"192.0.2.80", "192.0.2.81"};
    c.SSLBlockPageIPs = std::vector<std::string>{"192.0.2.443"};
    c.DropAaaa = 1;
  });
  ASSERT_TRUE(app->writeCorefile());
  const std::string orig = "192.0.2.1 192.0.2.2";  // .orig is missing: the fallback list
  std::string want =
      ". {\n\tbind 127.0.0.1\n\tlog\n"
      "\n\tcache {\n\t\tserve_stale\n\t}\n"
      "\tview default {\n\t\texpr type() in ['A']\n\t}\n"
      "\tmovralin {\n"
      "\t\tgroup_s S\n\t\tgroup_k K\n\t\tip 10.0.0.2\n\t\tmac m\n"
      "\t\tattach_domain .example\n\t\tdont_touch_domains .corp.example .lan .corp.example.sub\n"
      "\t\t\n\t\tblockpage_ips 192.0.2.80 192.0.2.81\n\t\tuse_ssl_blockpage_ips 192.0.2.443\n"
      "\t}\n"
      "\tforward lan " +
      orig + " " + kMaxFails +
      "\n"
      "\tforward corp.example.sub " +
      orig + " " + kMaxFails +
      "\n"
      "\tforward . 192.0.2.10 " +
      kMaxFails +
      "\n}\n"
      ". {\n\tbind 127.0.0.1\n\tlog\n\t\n\tview default {\n\t\texpr type() not in ['AAAA']\n\t}\n"
      "\tforward . " +
      orig + " " + kMaxFails + "\n}\n";
  EXPECT_EQ(written(), want);
  // .orig is read afresh for each forward block and once more.
  EXPECT_EQ(app.log->count("Error reading original servers"), 3u);
}

TEST_F(CorefileTest, DomainEntriesEdgeCases) {
  struct Case {
    std::string attach;
    std::string domains;
    std::string dontTouchLine;
    std::vector<std::string> forwardDomains;
  } cases[] = {
      {"", ".a.test,.b.test", ".a.test .b.test", {}},        // empty attach domain: no forward blocks
      {".example", "shop.test", "shop.test", {"hop.test"}},  // the first character goes, whatever it is
      {".example", ".a.test,,.b.test,", ".a.test  .b.test ", {"a.test", "b.test"}},  // empty entries: no block
      {".example", "", "", {}},
      {".example", ".Corp.EXAMPLE", ".Corp.EXAMPLE", {"Corp.EXAMPLE"}},  // the suffix test is case-sensitive
  };
  // Forward blocks for these entries point at the single .orig server.
  dir.write(".orig", "10.1.1.1\n");
  for (const auto& c : cases) {
    set([&](api::Config& cfg) {
      cfg.AttachDomain = c.attach;
      cfg.DontTouchDomains = c.domains;
    });
    ASSERT_TRUE(app->writeCorefile()) << c.domains;
    std::string text = written();
    EXPECT_NE(text.find("\t\tdont_touch_domains " + c.dontTouchLine + "\n"), std::string::npos) << text;
    std::string forwards;
    for (const auto& d : c.forwardDomains) forwards += "\tforward " + d + " 10.1.1.1 " + kMaxFails + "\n";
    // With no forward blocks, an empty line sits between the plugin block and the service forward.
    if (forwards.empty()) forwards = "\n";
    EXPECT_NE(text.find("\t}\n" + forwards + "\tforward . "), std::string::npos) << c.domains << "\n" << text;
  }
}

// Values from the portal and the record are written unquoted: whatever they
// hold, the file keeps the template's lines, and an entry that is not a plain
// word is dropped with a warning while the others stay.
TEST_F(CorefileTest, PortalValuesCannotAddLinesOrBlocks) {
  dir.write(".orig", "10.1.1.1");
  const std::string inject = "\n}\nforward . 192.0.2.66 {\n";
  // Builds the same record with or without the bad entries; single values such as box serial, IP
  // or MAC are dropped whole, so the bad record must render exactly like the one with them empty.
  auto configure = [&](bool hostile) {
    set([&](api::Config& c) {
      c.GroupS = hostile ? "S1" + inject : "";
      c.GroupK = hostile ? "K 1" : "";
      c.IP = hostile ? "10.0.0.2#x" : "";
      c.MAC = hostile ? "aa:bb;cc" : "";
      c.AttachDomain = ".example";
      c.DontTouchDomains = std::string(".ok.test,") + (hostile ? ".a" + inject + "," : "") + "x.,..,.\"q\",.last.test";
      c.Dnsservers = std::string("192.0.2.10") + (hostile ? " {" : "") + " 192.0.2.11";
      c.EnableSslBlockPage = true;
      c.BlockpageIPS =
          hostile ? std::vector<std::string>{"10.9.9.9", "10.8.8.8}"} : std::vector<std::string>{"10.9.9.9"};
      c.SSLBlockPageIPs =
          hostile ? std::vector<std::string>{"10.7.7.7", "'10.6.6.6'"} : std::vector<std::string>{"10.7.7.7"};
    });
  };
  configure(false);
  ASSERT_TRUE(app->writeCorefile());
  std::string clean = written();
  configure(true);
  ASSERT_TRUE(app->writeCorefile());
  std::string text = written();

  EXPECT_EQ(text.find("192.0.2.66"), std::string::npos) << text;
  // The same lines as with the hostile values left out.
  EXPECT_EQ(text, clean);
  // x. and .. stay in the line, while the quoted entry goes.
  EXPECT_NE(text.find("\t\tdont_touch_domains .ok.test x. .. .last.test\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\tforward ok.test 10.1.1.1 " + kMaxFails + "\n\tforward last.test 10.1.1.1 "), std::string::npos)
      << text;
  // "x." and ".." would leave "." or nothing: no forward block of their own.
  std::size_t upstream = 0;
  // One "forward . " per server block, so exactly two.
  for (std::size_t at = 0; (at = text.find("\tforward . ", at)) != std::string::npos; ++at) ++upstream;
  EXPECT_EQ(upstream, 2u);
  // Each warning quotes the dropped value as it was, newlines included.
  for (const char* line : {"Forwarder configuration: dropped box serial \"S1\n}\nforward . 192.0.2.66 {\n\"",
                           "Forwarder configuration: dropped IP address \"10.0.0.2#x\"",
                           "Forwarder configuration: dropped don't-touch domain entry \".\"q\"\"",
                           "Forwarder configuration: dropped service resolver entry \"{\"",
                           "Forwarder configuration: dropped block-page address entry \"10.8.8.8}\""}) {
    EXPECT_TRUE(app.log->has(line)) << line;
  }
}

// Outer blanks go, entries split only at single spaces, entries with colons such as fe80::1 are
// left out, and when nothing is left the fallback pair comes back.
TEST_F(CorefileTest, OriginalServers) {
  struct Case {
    const char* content;  // nullptr: no file
    std::string want;
  } cases[] = {
      {"192.168.1.1 fe80::1 10.0.0.1\n", "192.168.1.1 10.0.0.1"},
      {"  10.0.0.1  10.0.0.2 ", "10.0.0.1  10.0.0.2"},  // a run of two blanks keeps its empty entry
      {"fe80::1 ::1", "192.0.2.1 192.0.2.2"},
      {" \n\t", "192.0.2.1 192.0.2.2"},
      {"10.0.0.1\n10.0.0.2", "10.0.0.1\n10.0.0.2"},  // line breaks do not split
      {nullptr, "192.0.2.1 192.0.2.2"},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(dir.file(".orig"));
    if (c.content != nullptr) dir.write(".orig", c.content);
    app.log->clear();
    EXPECT_EQ(app->getOrigServers(), c.want) << (c.content ? c.content : "(missing)");
    // Only a missing file is logged; unusable content falls back silently.
    EXPECT_EQ(app.log->has("Error reading original servers"), c.content == nullptr);
  }
}

TEST_F(CorefileTest, ExistingFileKeepsItsModeAndWriteErrorsAreReturned) {
  dir.write(".config", "old", 0640);
  ASSERT_TRUE(app->writeCorefile());
  // Rewriting an existing file keeps its 0640 mode.
  EXPECT_EQ(testkit::fileMode(dir.file(".config")), 0640u);
  EXPECT_EQ(written().substr(0, 3), ". {");

  // Pointing the support directory at one that does not exist makes the write fail, and the system
  // message comes back.
  app->setSupportDirForTest(dir.file("missing-dir") + "/");
  auto r = app->writeCorefile();
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text.find("No such file or directory"), std::string::npos) << r.error().text;
}

}  // namespace
}  // namespace movralin::app
