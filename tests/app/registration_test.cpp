/*
 * Exercises the App's portal procedures (registration, config sync, status and heartbeat) against
 * a fake portal, checking which endpoints are called and in what order, what ends up in the
 * in-memory record and what reaches Config.json. Harness gives each test its own temp directory, a
 * Config.json holding a chosen starting record and an App wired to that portal. Tests compare the
 * memory snapshot with the parsed file to tell what a step changed from what it saved. The last
 * tests run registrations, syncs and saves on several threads and check that the file is whole and
 * matches the record.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include "api/client.h"
#include "api/config.h"
#include "app/app.h"
#include "kit/app_fixture.h"
#include "kit/fake_portal.h"
#include "kit/net_namespace.h"
#include "kit/temp_dir.h"

namespace movralin::app {
namespace {

using namespace std::chrono_literals;
using testkit::Answer;
using testkit::answer;
using testkit::FakePortal;
using Endpoints = std::vector<std::string>;

// Order of the requests in one full registration: the box lookup, the register call and the agent
// serial, then the closing sync's box and agent settings. Tests cut prefixes of it to show how far
// a failed run got.
const Endpoints kRegistration = {FakePortal::kGetBox, FakePortal::kRegister, FakePortal::kAgentSerial,
                                 FakePortal::kBoxConf, FakePortal::kAgentConf};

// An identity with the group serials left empty, so Register has all of them to fetch; MAC and IP
// are usable as stored.
api::Config baseConfig() {
  api::Config c;
  c.GroupU = "box-uuid-1";
  c.Dnsservers = "192.0.2.53";
  c.MAC = "AA:BB:CC:DD:EE:01";
  c.IP = "10.0.0.5";
  return c;
}

// An App in a temp directory whose Config.json holds `initial`, talking to
// a fake portal. Built on the calling thread, so inside a namespace the
// test entered first.
struct Harness {
  // The app is declared last, so it is destroyed first, before the portal and the directory its
  // settings point at.
  testkit::TempDir dir;
  FakePortal portal;
  testkit::TestApp app;
  // The exact text written at start, so a test can check the file was left untouched byte for
  // byte.
  std::string original;

  explicit Harness(const api::Config& initial = baseConfig()) {
    original = api::serializeConfig(initial);
    dir.write("Config.json", original, 0600);
    Settings s = portal.settings(testkit::testSettings(dir));
    // Short enough that the 5 s answer in the SendStatus cases times out quickly, yet above the
    // 150 ms delay used in the mixed-record test.
    s.portalTimeout = 300ms;
    auto a = testkit::makeApp(dir, s);
    // Throws instead of asserting, because gtest's ASSERT macros can only be used in functions
    // returning void.
    if (!a) throw std::runtime_error("NewApp: " + a.error().text);
    app = std::move(*a);
  }

  std::string fileText() const { return testkit::readFileOrEmpty(dir.file("Config.json")); }
  // The record as the file holds it; a missing or unparsable file throws and so fails the test.
  api::Config saved() const {
    auto c = api::parseConfig(fileText());
    if (!c) throw std::runtime_error("Config.json: " + c.error().text);
    return *c;
  }
  // The in-memory record, which can run ahead of the file after a step that failed before saving.
  api::Config memory() const { return app->conf->snapshot(); }
  bool fileExists() const { return std::filesystem::exists(dir.file("Config.json")); }
};

// The stored MAC is sent as it stands; in the agent-serial query its colons are percent-encoded as
// %3A.
TEST(Register, RunsTheWholeSequenceWithTheStoredIdentity) {
  Harness h;
  auto r = h.app->Register();
  ASSERT_TRUE(r) << r.error().text;

  EXPECT_EQ(h.portal.endpointsCalled(), kRegistration);
  EXPECT_EQ(h.portal.requests(FakePortal::kGetBox)[0].body, R"({"uuid":"box-uuid-1"})");
  EXPECT_EQ(h.portal.requests(FakePortal::kRegister)[0].body,
            R"({"agentSerial":"","boxSerial":"BOX-SERIAL-1","encryptKey":"box-key-1","hostName":"test-host",)"
            R"("mac":"AA:BB:CC:DD:EE:01"})");
  EXPECT_EQ(h.portal.requests(FakePortal::kAgentSerial)[0].query,
            "boxKey=box-key-1&boxSerial=BOX-SERIAL-1&mac=AA%3ABB%3ACC%3ADD%3AEE%3A01");
  EXPECT_TRUE(h.app.log->has("Registering.."));
  EXPECT_TRUE(h.app.log->has("Registering with MAC-IP pair (AA:BB:CC:DD:EE:01, 10.0.0.5)"));

  api::Config saved = h.saved();
  EXPECT_EQ(saved.GroupS, FakePortal::kBoxSerial);
  EXPECT_EQ(saved.GroupK, FakePortal::kBoxKey);
  EXPECT_EQ(saved.GroupA, FakePortal::kAgentSerialValue);
  EXPECT_EQ(saved.MAC, "AA:BB:CC:DD:EE:01");
  EXPECT_EQ(saved.IP, "10.0.0.5");
  EXPECT_EQ(saved.DontTouchDomains, "intranet.example");
  EXPECT_EQ(saved.IsSmartcacheEnabled, 1);
  // The file equals the serialized memory: nothing changed in memory was left unsaved.
  EXPECT_EQ(h.fileText(), api::serializeConfig(h.memory()));
  // The 0600 mode written by Harness survives the rewrite.
  EXPECT_EQ(testkit::fileMode(h.dir.file("Config.json")), 0600u);
  // The closing sync changed the record, so it did not set lastSync.
  EXPECT_FALSE(h.app->lastSyncSet());
}

// One case per endpoint made to answer 500. For kBoxConf: calls is 4, so the first four
// registration requests were made; the agent serial was saved, but the box settings never reached
// memory.
TEST(Register, AFailingStepEndsItWithWhatWasDoneSoFar) {
  struct Case {
    const char* endpoint;
    const char* error;
    size_t calls;       // requests made, the failing one included
    bool boxInMemory;   // GroupS and GroupK from the box reply
    bool agentSerial;   // GroupA set (in memory and file)
    bool syncInMemory;  // the box settings copied in
  } cases[] = {
      {FakePortal::kGetBox, "invalid response: 500", 1, false, false, false},
      {FakePortal::kRegister, "request failed: 500", 2, true, false, false},
      {FakePortal::kAgentSerial, "invalid response: 500", 3, true, false, false},
      {FakePortal::kBoxConf, "invalid response: 500", 4, true, true, false},
      {FakePortal::kAgentConf, "invalid response: 500", 5, true, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.endpoint);
    Harness h;
    h.portal.set(c.endpoint, answer(500, "{}"));
    auto r = h.app->Register();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, c.error);
    // Prefix of the full sequence; for calls = 3 that is the box lookup, register and agent-serial
    // requests.
    EXPECT_EQ(h.portal.endpointsCalled(), Endpoints(kRegistration.begin(), kRegistration.begin() + c.calls));

    api::Config mem = h.memory();
    EXPECT_EQ(mem.GroupS, c.boxInMemory ? FakePortal::kBoxSerial : "");
    EXPECT_EQ(mem.GroupK, c.boxInMemory ? FakePortal::kBoxKey : "");
    EXPECT_EQ(mem.GroupA, c.agentSerial ? FakePortal::kAgentSerialValue : "");
    EXPECT_EQ(mem.DontTouchDomains, c.syncInMemory ? "intranet.example" : "");
    EXPECT_EQ(mem.MAC, "AA:BB:CC:DD:EE:01");
    // Before the agent serial arrives nothing is written, so the file is still the starting text.
    if (!c.agentSerial) {
      EXPECT_EQ(h.fileText(), h.original);
    } else {
      // The registration was saved; the sync's values were not.
      api::Config saved = h.saved();
      EXPECT_EQ(saved.GroupS, FakePortal::kBoxSerial);
      EXPECT_EQ(saved.GroupA, FakePortal::kAgentSerialValue);
      EXPECT_EQ(saved.DontTouchDomains, "");
    }
  }
}

// Registration with no usable stored MAC, on interfaces made for the test.
TEST(Register, PicksTheInterfaceWhenTheStoredMacIsUnusable) {
  // Two stored MACs that cannot be used, the all-ones address and an empty one; each should lead
  // to picking an interface.
  for (const char* stored : {"ff:ff:ff:ff:ff:ff", ""}) {
    SCOPED_TRACE(stored);
    testkit::NetNamespace ns;
    // Without a private namespace the interfaces cannot be made, so the test is skipped, not
    // failed.
    if (!ns.ok()) GTEST_SKIP() << "no private network namespace: " << ns.error();
    // bridge0 gets an IPv4 address too, yet the log expected below names en0 as the interface
    // picked.
    ns.ip({"tuntap", "add", "mode", "tap", "name", "bridge0"});
    ns.ip({"addr", "add", "172.16.0.9/24", "dev", "bridge0"});
    ns.ip({"tuntap", "add", "mode", "tap", "name", "en0"});
    ns.ip({"link", "set", "en0", "address", "aa:bb:cc:dd:ee:ff"});
    ns.ip({"addr", "add", "192.168.1.20/24", "dev", "en0"});
    api::Config c = baseConfig();
    c.MAC = stored;
    // IP is cleared as well, so the address must also come from the interface.
    c.IP = "";
    Harness h(c);

    // The portal refuses the agent serial first: MAC and IP stay in memory only.
    h.portal.set(FakePortal::kAgentSerial, answer(500, ""));
    // Failing at the agent serial shows that the picked MAC and IP are kept in memory but not
    // written.
    ASSERT_FALSE(h.app->Register());
    EXPECT_TRUE(h.app.log->has("MAC-IP address changed: en0 (aa:bb:cc:dd:ee:ff, 192.168.1.20)"));
    EXPECT_EQ(h.memory().MAC, "aa:bb:cc:dd:ee:ff");
    EXPECT_EQ(h.memory().IP, "192.168.1.20");
    EXPECT_EQ(h.fileText(), h.original);

    h.portal.set(FakePortal::kAgentSerial, answer(200, R"({"agentSerial":"A-2"})"));
    // Dropped so that requests()[0] below is the request from this second run.
    h.portal.clearRequests();
    auto r = h.app->Register();
    ASSERT_TRUE(r) << r.error().text;
    // Both requests carry the interface's MAC in lower case, as it was set on en0.
    EXPECT_NE(h.portal.requests(FakePortal::kRegister)[0].body.find(R"("mac":"aa:bb:cc:dd:ee:ff")"), std::string::npos);
    EXPECT_EQ(h.portal.requests(FakePortal::kAgentSerial)[0].query,
              "boxKey=box-key-1&boxSerial=BOX-SERIAL-1&mac=aa%3Abb%3Acc%3Add%3Aee%3Aff");
    api::Config saved = h.saved();
    EXPECT_EQ(saved.MAC, "aa:bb:cc:dd:ee:ff");
    EXPECT_EQ(saved.IP, "192.168.1.20");
    EXPECT_EQ(saved.GroupA, "A-2");
  }
}

// en0 has no IPv4 address, so the run stops after the box lookup; the box serial stays in memory
// only.
TEST(Register, NoIPv4AddressStopsItAfterTheBoxRequest) {
  testkit::NetNamespace ns;
  if (!ns.ok()) GTEST_SKIP() << "no private network namespace: " << ns.error();
  ns.ip({"tuntap", "add", "mode", "tap", "name", "en0"});
  api::Config c = baseConfig();
  c.MAC = "";
  Harness h(c);
  auto r = h.app->Register();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "no ip address found");
  EXPECT_EQ(h.portal.endpointsCalled(), Endpoints{FakePortal::kGetBox});
  EXPECT_EQ(h.memory().GroupS, FakePortal::kBoxSerial);
  EXPECT_EQ(h.fileText(), h.original);
}

// Already holds the serials and key the fake portal hands out, so FetchConfig can run without
// registering first.
api::Config registeredConfig() {
  api::Config c = baseConfig();
  c.GroupS = FakePortal::kBoxSerial;
  c.GroupK = FakePortal::kBoxKey;
  c.GroupA = FakePortal::kAgentSerialValue;
  return c;
}

TEST(FetchConfig, SavesOnlyWhatChangedAndStampsTheSyncsThatFoundNoChange) {
  Harness h(registeredConfig());
  // An hour in the past, so a stamp from a sync that found no change is easy to tell apart from
  // it.
  auto t0 = std::chrono::system_clock::now() - 1h;
  h.app->setLastSync(t0);

  FetchResult first = h.app->FetchConfig();
  ASSERT_FALSE(first.error) << first.error->text;
  EXPECT_TRUE(first.changed);
  EXPECT_EQ(h.saved().DontTouchDomains, "intranet.example");
  // A sync that changed the record leaves lastSync at t0.
  EXPECT_EQ(h.app->lastSyncTime(), t0);

  // Same answers: nothing is written (the file, removed here, stays away).
  std::filesystem::remove(h.dir.file("Config.json"));
  // Removing the file just before proves this sync writes nothing; its no-change result stamps
  // lastSync between before and now.
  auto before = std::chrono::system_clock::now();
  FetchResult second = h.app->FetchConfig();
  ASSERT_FALSE(second.error) << second.error->text;
  EXPECT_FALSE(second.changed);
  EXPECT_FALSE(h.fileExists());
  EXPECT_GE(h.app->lastSyncTime(), before);
  EXPECT_LE(h.app->lastSyncTime(), std::chrono::system_clock::now());

  // A new value is a change.
  h.app->setLastSync(t0);
  h.portal.set(FakePortal::kBoxConf, answer(200, R"({"donttouchdomains":"other.example"})"));
  FetchResult third = h.app->FetchConfig();
  ASSERT_FALSE(third.error) << third.error->text;
  EXPECT_TRUE(third.changed);
  EXPECT_EQ(h.saved().DontTouchDomains, "other.example");
  EXPECT_EQ(h.app->lastSyncTime(), t0);

  // All of it over one kept-alive TLS connection.
  EXPECT_EQ(h.portal.endpointsCalled().size(), 6u);
  // Three syncs of two requests each, six in all, share a single connection.
  EXPECT_EQ(h.portal.connectionCount(), 1u);
}

// String fields lose outer whitespace, including the Unicode spaces U+00A0 and U+3000; list items
// are copied untrimmed.
TEST(FetchConfig, CopiesTheBoxSettingsTrimmedAndTheListsAsTheyCome) {
  api::Config c = registeredConfig();
  // Set beforehand so the test shows that a field missing from the reply clears it.
  c.BlockpageIPS = std::vector<std::string>{"198.51.100.1"};
  c.DropAaaa = 1;
  Harness h(c);
  h.portal.set(
      FakePortal::kBoxConf,
      answer(200, R"({"donttouchdomains":" a.example,b.example\n","donttouchips":"\t10.0.0.0/8 ",)"
                  R"("localnetips":"\u00a010.1.1.1\u3000","uninstallPassword":" up ","disablePassword":" dp ",)"
                  R"("is_notif_enabled":1,"isEnableLocalDedect":1,"localDetectDomain":" probe.corp ",)"
                  R"("localDetectIp":" 10.9.9.9 ","sslBlockPageIps":[" 192.0.2.7 "],)"
                  R"("isEnableSslBlockPage":true,"useRCPackage":true})"));
  FetchResult r = h.app->FetchConfig();
  ASSERT_FALSE(r.error) << r.error->text;
  api::Config s = h.saved();
  EXPECT_EQ(s.DontTouchDomains, "a.example,b.example");
  EXPECT_EQ(s.DontTouchIPS, "10.0.0.0/8");
  EXPECT_EQ(s.LocalNetIPS, "10.1.1.1");
  EXPECT_EQ(s.UP, "up");
  EXPECT_EQ(s.DP, "dp");
  EXPECT_EQ(s.IsNotifEnabled, 1);
  EXPECT_EQ(s.IsEnableLocalDetect, 1);
  EXPECT_EQ(s.LocalDetectDomain, "probe.corp");
  EXPECT_EQ(s.LocalDetectIP, "10.9.9.9");
  EXPECT_FALSE(s.BlockpageIPS);  // absent in the reply: absent in the record
  EXPECT_EQ(s.SSLBlockPageIPs, (std::vector<std::string>{" 192.0.2.7 "}));
  EXPECT_TRUE(s.EnableSslBlockPage);
  EXPECT_TRUE(s.UseRCPackage);
  EXPECT_EQ(s.IsSmartcacheEnabled, 1);  // from the agent's settings
  EXPECT_EQ(s.DropAaaa, 1);             // not the portal's
}

// Each case sets the agent's conf. An object without passwords, or with an empty or null one,
// keeps the box's trimmed passwords; an object also sets both switches, to 0 when it lacks them,
// as case two shows going from 1 to 0. A null conf leaves the switches at 1.
TEST(FetchConfig, AgentSettingsOverrideTheBoxsPasswordsOnlyWhenPresent) {
  struct Case {
    const char* agentConf;  // the first item's "conf"
    const char* dp;
    const char* up;
    std::int64_t isDisabled;
    std::int64_t smartCache;
  } cases[] = {
      {R"({"isDisabled":1,"isSmartCacheEnabled":0})", "box-dp", "box-up", 1, 0},
      {R"({"disablePassword":"","uninstallPassword":null})", "box-dp", "box-up", 0, 0},
      {R"({"disablePassword":"  agent-dp ","uninstallPassword":"agent-up"})", "agent-dp", "agent-up", 0, 0},
      // No settings of its own: the switches keep the values they had (1 and 1).
      {"null", "box-dp", "box-up", 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.agentConf);
    api::Config initial = registeredConfig();
    initial.IsDisabled = 1;
    initial.IsSmartcacheEnabled = 1;
    Harness h(initial);
    h.portal.set(FakePortal::kBoxConf, answer(200, R"({"disablePassword":" box-dp","uninstallPassword":"box-up "})"));
    // For the null case the reply is {"items":[{"conf":null}]}.
    h.portal.set(FakePortal::kAgentConf, answer(200, std::string(R"({"items":[{"conf":)") + c.agentConf + "}]}"));
    FetchResult r = h.app->FetchConfig();
    ASSERT_FALSE(r.error) << r.error->text;
    api::Config m = h.memory();
    EXPECT_EQ(m.DP, c.dp);
    EXPECT_EQ(m.UP, c.up);
    EXPECT_EQ(m.IsDisabled, c.isDisabled);
    EXPECT_EQ(m.IsSmartcacheEnabled, c.smartCache);
  }
}

// The box settings are in memory after a failed agent request, but the file keeps its starting
// text.
TEST(FetchConfig, AFailedAgentRequestLeavesTheBoxValuesUnsavedAndUncounted) {
  api::Config initial = registeredConfig();
  Harness h(initial);
  h.portal.set(FakePortal::kAgentConf, answer(500, ""));
  FetchResult failed = h.app->FetchConfig();
  ASSERT_TRUE(failed.error);
  EXPECT_EQ(failed.error->text, "invalid response: 500");
  EXPECT_FALSE(failed.changed);
  EXPECT_EQ(h.memory().DontTouchDomains, "intranet.example");
  EXPECT_EQ(h.fileText(), h.original);

  // The same answers again, the agent's now matching the record: no change.
  h.portal.set(FakePortal::kAgentConf, answer(200, R"({"items":[{"conf":{"isDisabled":0}}]})"));
  // Memory already holds the box values and the agent now matches, so this sync finds no change,
  // writes nothing and stamps lastSync.
  FetchResult next = h.app->FetchConfig();
  ASSERT_FALSE(next.error) << next.error->text;
  EXPECT_FALSE(next.changed);
  EXPECT_TRUE(h.app->lastSyncSet());
  EXPECT_EQ(h.fileText(), h.original);

  // A failing box request touches nothing.
  h.portal.set(FakePortal::kBoxConf, answer(403, ""));
  // Compared as serialized text, so every field counts.
  api::Config before = h.memory();
  FetchResult boxFailed = h.app->FetchConfig();
  ASSERT_TRUE(boxFailed.error);
  EXPECT_EQ(boxFailed.error->text, "invalid response: 403");
  EXPECT_EQ(api::serializeConfig(h.memory()), api::serializeConfig(before));
}

TEST(FetchConfig, AFailedSaveComesWithTheChangedFlag) {
  Harness h(registeredConfig());
  // The save fails because the directory is missing; the result still reports that the record
  // changed.
  h.app->setConfigPathForTest(h.dir.file("missing-dir/Config.json"));
  FetchResult r = h.app->FetchConfig();
  EXPECT_TRUE(r.changed);
  EXPECT_TRUE(r.error);
}

// Another thread saving while a sync waits for the agent's reply (an enable
// does) never writes the box's values without the agent's: the file ends
// equal to the record.
TEST(FetchConfig, ASaveBetweenTheTwoRequestsWritesNoMixedRecord) {
  // The record already holds agent-u; the box offers box-u and the agent sends " agent-u ", which
  // trims back to agent-u, so the sync ends with no change.
  api::Config initial = registeredConfig();
  initial.UP = "agent-u";  // what an earlier sync brought
  Harness h(initial);
  h.portal.set(FakePortal::kBoxConf, answer(200, R"({"uninstallPassword":"box-u"})"));
  Answer agent = answer(200, R"({"items":[{"conf":{"uninstallPassword":" agent-u "}}]})");
  // 150 ms stays below the 300 ms portal time-out, so the agent request still succeeds.
  agent.delay = 150ms;  // within the portal time-out of 300 ms
  h.portal.set(FakePortal::kAgentConf, agent);

  FetchResult r;
  std::thread sync([&] { r = h.app->FetchConfig(); });
  // Waits until the agent request has reached the portal, so the save below happens while the sync
  // waits for that reply.
  ASSERT_TRUE(testkit::eventually([&] { return !h.portal.requests(FakePortal::kAgentConf).empty(); }));
  ASSERT_TRUE(h.app->saveConf());
  EXPECT_EQ(h.saved().UP, "agent-u");  // the box's value was never the record's
  sync.join();
  ASSERT_FALSE(r.error) << r.error->text;
  EXPECT_FALSE(r.changed);
  EXPECT_EQ(h.memory().UP, "agent-u");
  EXPECT_EQ(h.fileText(), api::serializeConfig(h.memory()));
}

// A 404 from the info request starts a registration, and the heartbeat is sent afterwards; the
// error returned is still the 404. With a failing box lookup the registration stops after one
// request.
TEST(SendStatus, RegistersAgainWhenThePortalAnswers404) {
  struct Case {
    const char* name;
    bool boxFails;
    Endpoints want;
  } cases[] = {
      {"registration succeeds",
       false,
       {FakePortal::kInfo, FakePortal::kGetBox, FakePortal::kRegister, FakePortal::kAgentSerial, FakePortal::kBoxConf,
        FakePortal::kAgentConf, FakePortal::kAlive}},
      {"registration fails", true, {FakePortal::kInfo, FakePortal::kGetBox, FakePortal::kAlive}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h(registeredConfig());
    h.portal.set(FakePortal::kInfo, answer(404, "not found"));
    if (c.boxFails) h.portal.set(FakePortal::kGetBox, answer(500, ""));
    auto r = h.app->SendStatus();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, "request failed: 404");
    EXPECT_EQ(h.portal.endpointsCalled(), c.want);
    EXPECT_TRUE(h.app.log->has("Sending agent info.."));
    EXPECT_TRUE(h.app.log->has("Status returned 404, will try registering.."));
    EXPECT_TRUE(h.app.log->has("Sending heartbeat.."));
  }
}

// Only a 404 leads to registration; any other status, or no answer within the 300 ms time-out,
// makes just the info request.
TEST(SendStatus, OtherAnswersAndNoAnswerRegisterNothing) {
  Answer slow = answer(200, "");
  slow.delay = 5s;
  struct Case {
    const char* name;
    Answer info;
    // nullptr expects success; an empty string accepts an error with any text, used for the
    // time-out whose text the test does not fix.
    const char* error;  // nullptr: success; "": any
  } cases[] = {
      {"ok", answer(200, ""), nullptr},
      {"server error", answer(500, ""), "request failed: 500"},
      {"gone", answer(410, ""), "request failed: 410"},
      {"no response in time", slow, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h(registeredConfig());
    h.portal.set(FakePortal::kInfo, c.info);
    auto r = h.app->SendStatus();
    if (c.error == nullptr) {
      EXPECT_TRUE(r) << r.error().text;
    } else {
      ASSERT_FALSE(r);
      if (*c.error != '\0') {
        EXPECT_EQ(r.error().text, c.error);
      }
    }
    EXPECT_EQ(h.portal.endpointsCalled(), Endpoints{FakePortal::kInfo});
    EXPECT_FALSE(h.app.log->has("Status returned 404, will try registering.."));
  }
}

// The body carries the stored agent serial, and a 500 from the portal becomes the call's error.
TEST(Alive, SendsTheAgentSerialAndGivesThePortalsVerdict) {
  Harness h(registeredConfig());
  ASSERT_TRUE(h.app->Alive());
  EXPECT_TRUE(h.app.log->has("Sending heartbeat.."));
  EXPECT_EQ(h.portal.requests(FakePortal::kAlive)[0].body, R"({"agentSerial":"AGENT-SERIAL-1"})");
  h.portal.set(FakePortal::kAlive, answer(500, ""));
  auto r = h.app->Alive();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "request failed: 500");
}

TEST(RegistrationConcurrency, TwoRegistrationsRunOneAfterTheOther) {
  api::Config c = baseConfig();
  Harness h(c);
  // A slow box answer keeps the first registration busy while the second arrives.
  Answer box = answer(200, h.portal.encryptBoxReply(R"({"boxSerial":"BOX-SERIAL-1","value":"box-key-1"})"));
  // The 30 ms delay keeps the first run busy while the second starts; the calls must still show
  // two whole runs back to back, never interleaved.
  box.delay = 30ms;
  h.portal.set(FakePortal::kGetBox, box);
  Result<void> r1, r2;
  std::thread t1([&] { r1 = h.app->Register(); });
  std::thread t2([&] { r2 = h.app->Register(); });
  t1.join();
  t2.join();
  ASSERT_TRUE(r1) << r1.error().text;
  ASSERT_TRUE(r2) << r2.error().text;
  Endpoints twice = kRegistration;
  twice.insert(twice.end(), kRegistration.begin(), kRegistration.end());
  EXPECT_EQ(h.portal.endpointsCalled(), twice);
  EXPECT_EQ(h.saved().GroupA, FakePortal::kAgentSerialValue);
}

// Eight syncs, two registrations and forty saves run at once, and none of them may fail.
TEST(SyncConcurrency, SyncsRegistrationsAndSavesAtTheSameTime) {
  Harness h(registeredConfig());
  std::atomic<bool> failed{false};
  std::thread syncs([&] {
    for (int i = 0; i < 8; ++i) {
      if (h.app->FetchConfig().error) failed = true;
    }
  });
  std::thread registrations([&] {
    for (int i = 0; i < 2; ++i) {
      if (!h.app->Register()) failed = true;
    }
  });
  std::thread saves([&] {
    for (int i = 0; i < 40; ++i) {
      // The last update has i = 39, and 39 % 2 = 1, so the record ends with IsUserDisabled = 1.
      h.app->conf->update([i](api::Config& c) { c.IsUserDisabled = i % 2; });
      if (!h.app->saveConf()) failed = true;
    }
  });
  syncs.join();
  registrations.join();
  saves.join();
  EXPECT_FALSE(failed);
  // The file is whole and holds the portal's values and the last change.
  api::Config saved = h.saved();
  EXPECT_EQ(saved.DontTouchDomains, "intranet.example");
  EXPECT_EQ(saved.GroupA, FakePortal::kAgentSerialValue);
  EXPECT_EQ(h.memory().IsUserDisabled, 1);
  // One more save after all threads end, so the file must now equal the final record.
  ASSERT_TRUE(h.app->saveConf());
  EXPECT_EQ(h.fileText(), api::serializeConfig(h.memory()));
}

}  // namespace
}  // namespace movralin::app
