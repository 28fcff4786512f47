#include "api/client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>

#include "kit/fake_portal.h"
#include "kit/test_ca.h"

namespace movralin::api {
namespace {

using namespace std::chrono_literals;
using testkit::Answer;
using testkit::answer;
using testkit::FakePortal;
using testkit::RecordedRequest;

Config sampleConfig() {
  Config c;
  c.GroupU = "6f1c2a3e-box";
  c.GroupS = "S 1";
  c.GroupK = "k<&>";
  c.MAC = "aa:bb:cc:dd:ee:ff";
  c.Hostname = "Office-Mac";
  c.User = "alice";
  return c;
}

class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override { makeClient(portal.settings(Settings::defaults())); }

  void makeClient(Settings s) {
    s.portalTimeout = 500ms;
    client = NewClient(conf, s);
  }

  FakePortal portal;
  std::shared_ptr<SharedConfig> conf = std::make_shared<SharedConfig>(sampleConfig());
  std::unique_ptr<Client> client;
};

// Runs one operation and gives its error (empty when none).
using Op = std::function<Result<void>(const Client&)>;
template <class T>
Result<void> drop(const Result<T>& r) {
  if (!r) return fail(r.error());
  return {};
}
const struct {
  const char* endpoint;
  Op run;
  const char* errorPrefix;  // followed by the status
} kOps[] = {
    {FakePortal::kGetBox, [](const Client& c) { return drop(c.GetBox()); }, "invalid response: "},
    {FakePortal::kRegister, [](const Client& c) { return c.Register("Office-Mac", "aa:bb:cc:dd:ee:ff"); },
     "request failed: "},
    {FakePortal::kAgentSerial, [](const Client& c) { return drop(c.GetAgentSerial()); }, "invalid response: "},
    {FakePortal::kAgentConf, [](const Client& c) { return drop(c.GetAgentConf()); }, "invalid response: "},
    {FakePortal::kBoxConf, [](const Client& c) { return drop(c.GetBoxConf()); }, "invalid response: "},
    {FakePortal::kAlive, [](const Client& c) { return c.SendAlive(); }, "request failed: "},
    {FakePortal::kInfo,
     [](const Client& c) -> Result<void> {
       auto info = c.SendInfo();
       if (info.error) return fail(*info.error);
       return {};
     },
     "request failed: "},
};

TEST_F(ClientTest, EachOperationSendsItsRequestByteForByte) {
  struct Want {
    const char* method;
    const char* target;
    const char* body;
  } want[] = {
      {"POST", "/api/box/getbox", R"({"uuid":"6f1c2a3e-box"})"},
      {"POST", "/api/box/createroamingclient",
       R"({"agentSerial":"","boxSerial":"S 1","encryptKey":"k\u003c\u0026\u003e","hostName":"Office-Mac","mac":"aa:bb:cc:dd:ee:ff"})"},
      {"GET", "/api/box/agent?boxKey=k%3C%26%3E&boxSerial=S+1&mac=aa%3Abb%3Acc%3Add%3Aee%3Aff", ""},
      {"GET", "/api/agent/conf?agentSerial=", ""},
      {"GET", "/api/box/conf?box=S+1&boxKey=k%3C%26%3E", ""},
      {"POST", "/api/agent/alive", R"({"agentSerial":""})"},
      {"POST", "/api/agent/info",
       R"({"agentSerial":"","isUserDisabled":0,"hostname":"Office-Mac","mac":"aa:bb:cc:dd:ee:ff","os":"macOS","version":"2.2.3","user":"alice"})"},
  };
  for (size_t i = 0; i < std::size(kOps); ++i) {
    SCOPED_TRACE(kOps[i].endpoint);
    portal.clearRequests();
    auto r = kOps[i].run(*client);
    ASSERT_TRUE(r) << r.error().text;
    auto reqs = portal.requests();
    ASSERT_EQ(reqs.size(), 1u);
    const RecordedRequest& got = reqs[0];
    EXPECT_EQ(got.method, want[i].method);
    EXPECT_EQ(got.target, want[i].target);
    EXPECT_EQ(got.body, want[i].body);
    EXPECT_EQ(got.header("accept"), "application/json");
    EXPECT_EQ(got.header("content-type"), "application/json");
    if (std::string(want[i].method) == "GET") {
      EXPECT_FALSE(got.has("content-length"));
      EXPECT_FALSE(got.has("transfer-encoding"));
    } else {
      EXPECT_EQ(got.header("content-length"), std::to_string(std::string(want[i].body).size()));
    }
  }
}

TEST_F(ClientTest, RepliesAreReadIntoTheirRecords) {
  auto box = client->GetBox();
  ASSERT_TRUE(box) << box.error().text;
  EXPECT_EQ(box->BoxSerial, FakePortal::kBoxSerial);
  EXPECT_EQ(box->Value, FakePortal::kBoxKey);

  auto serial = client->GetAgentSerial();
  ASSERT_TRUE(serial) << serial.error().text;
  EXPECT_EQ(serial->AgentSerial, FakePortal::kAgentSerialValue);

  portal.set(FakePortal::kBoxConf, answer(200, R"({"DONTTOUCHDOMAINS":"a.example","blockpageips":["192.0.2.1"],)"
                                               R"("isEnableSslBlockPage":true,"unknown":{"x":[1]}})"));
  auto boxConf = client->GetBoxConf();
  ASSERT_TRUE(boxConf) << boxConf.error().text;
  EXPECT_EQ(boxConf->Donttouchdomains, "a.example");
  EXPECT_EQ(boxConf->BlockpageIPS, (std::vector<std::string>{"192.0.2.1"}));
  EXPECT_FALSE(boxConf->SSLBlockPageIPs);
  EXPECT_TRUE(boxConf->EnableSslBlockPage);

  // Register, heartbeat and report read nothing: any 200 body will do.
  for (const char* ep : {FakePortal::kRegister, FakePortal::kAlive, FakePortal::kInfo}) {
    portal.set(ep, answer(200, "<html>not json"));
  }
  EXPECT_TRUE(client->Register("h", "m"));
  EXPECT_TRUE(client->SendAlive());
  InfoResult info = client->SendInfo();
  EXPECT_EQ(info.status, 200);
  EXPECT_FALSE(info.error);
}

TEST_F(ClientTest, AnyStatusButTwoHundredIsTheOperationsError) {
  for (int status : {201, 204, 302, 403, 404, 500}) {
    for (const auto& op : kOps) {
      SCOPED_TRACE(std::string(op.endpoint) + " " + std::to_string(status));
      portal.set(op.endpoint, answer(status, status == 204 ? "" : "{}"));
      auto r = op.run(*client);
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text, op.errorPrefix + std::to_string(status));
    }
  }
  // The report gives the status with its error.
  portal.set(FakePortal::kInfo, answer(404, "not found"));
  InfoResult info = client->SendInfo();
  EXPECT_EQ(info.status, 404);
  ASSERT_TRUE(info.error);
  EXPECT_EQ(info.error->text, "request failed: 404");
}

TEST_F(ClientTest, AgentConfTakesTheFirstItemsSettings) {
  struct Case {
    const char* body;
    const char* error;  // nullptr: success
    bool present;
    std::int64_t isDisabled;
    std::optional<std::string> disablePassword;
  } cases[] = {
      {R"({"items":[]})", "invalid conf", false, 0, {}},
      {R"({})", "invalid conf", false, 0, {}},
      {R"({"items":null})", "invalid conf", false, 0, {}},
      {R"({"items":[{"serial":"x"}]})", nullptr, false, 0, {}},
      {R"({"items":[{"conf":null}]})", nullptr, false, 0, {}},
      {R"({"items":[{"conf":{"ISDISABLED":1,"disablePassword":"pw"}},{"conf":{"isDisabled":0}}]})", nullptr, true, 1,
       "pw"},
      {R"({"items":[{"conf":{"isDisabled":1,"disablePassword":null}}]})", nullptr, true, 1, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    portal.set(FakePortal::kAgentConf, answer(200, c.body));
    auto r = client->GetAgentConf();
    if (c.error != nullptr) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text, c.error);
      continue;
    }
    ASSERT_TRUE(r) << r.error().text;
    ASSERT_EQ(r->has_value(), c.present);
    if (!c.present) continue;
    EXPECT_EQ((*r)->IsDisabled, c.isDisabled);
    EXPECT_EQ((*r)->DisablePassword, c.disablePassword);
    EXPECT_FALSE((*r)->UninstallPassword);
  }
}

TEST_F(ClientTest, RepliesThatAreNotAcceptableJsonFailWithTheReadersError) {
  struct Case {
    const char* endpoint;
    std::string body;
  } cases[] = {
      {FakePortal::kAgentConf, R"({"items":[{"conf":{"isDisabled":"1"}}]})"},
      {FakePortal::kAgentConf, "not json"},
      {FakePortal::kAgentConf, R"({"items":{}})"},
      {FakePortal::kBoxConf, R"({"blockpageips":"192.0.2.1"})"},
      {FakePortal::kBoxConf, R"({"is_notif_enabled":1.0})"},
      {FakePortal::kBoxConf, R"({"useRCPackage":1})"},
      {FakePortal::kBoxConf, R"([1,2])"},
      {FakePortal::kAgentSerial, R"({"agentSerial":7})"},
      {FakePortal::kAgentSerial, R"({"agentSerial":"a"} trailing)"},
      {FakePortal::kAgentSerial, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    portal.set(c.endpoint, answer(200, c.body));
    Result<void> r;
    if (std::string(c.endpoint) == FakePortal::kAgentConf) r = drop(client->GetAgentConf());
    if (std::string(c.endpoint) == FakePortal::kBoxConf) r = drop(client->GetBoxConf());
    if (std::string(c.endpoint) == FakePortal::kAgentSerial) r = drop(client->GetAgentSerial());
    ASSERT_FALSE(r);
    EXPECT_FALSE(r.error().text.empty());
    EXPECT_NE(r.error().text, "invalid conf");
    EXPECT_NE(r.error().text.rfind("invalid response", 0), 0u) << r.error().text;
  }
  // A key that is present without a value of its kind fails; absent and
  // empty lists stay apart.
  portal.set(FakePortal::kBoxConf, answer(200, R"({"blockpageips":[]})"));
  auto empty = client->GetBoxConf();
  ASSERT_TRUE(empty) << empty.error().text;
  ASSERT_TRUE(empty->BlockpageIPS);
  EXPECT_TRUE(empty->BlockpageIPS->empty());
}

TEST_F(ClientTest, BoxRepliesThatDoNotDecryptToJsonFail) {
  std::string key = Settings::defaults().boxReplyKey, iv = Settings::defaults().boxReplyIV;
  struct Case {
    const char* name;
    std::string body;
    bool lengthError;
  } cases[] = {
      {"empty", "", true},
      {"48 bytes of ciphertext", FakePortal::encryptRaw(std::string(40, ' ') + "{}\n", key, iv), true},
      {"no line feed", FakePortal::encryptRaw(R"({"boxSerial":"S","value":"V"})", key, iv), false},
      {"another key", FakePortal::encryptRaw("{\"boxSerial\":\"S\"}\n", "ffffffffffffffff", iv), false},
      {"not base64", "%%%% this is not base64 %%%%", false},
      {"quoted", "\"" + portal.encryptBoxReply(R"({"boxSerial":"S"})") + "\"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    portal.set(FakePortal::kGetBox, answer(200, c.body));
    auto r = client->GetBox();
    ASSERT_FALSE(r);
    bool isLengthError = r.error().text.rfind("invalid box reply: ", 0) == 0;
    EXPECT_EQ(isLengthError, c.lengthError) << r.error().text;
  }
  EXPECT_EQ(FakePortal::encryptRaw(std::string(40, ' ') + "{}\n", key, iv).size(), 64u);
  portal.set(FakePortal::kGetBox, answer(200, ""));
  EXPECT_EQ(client->GetBox().error().text, "invalid box reply: 0 bytes of text cannot be decrypted");
}

TEST_F(ClientTest, CallGivesAnyStatusWithItsBodyAndEncodesTheQuery) {
  portal.server().on("GET", "/api/x/y", [](const RecordedRequest&) { return answer(404, "not found"); });
  HttpReply r = client->call("GET", "x/y", "", QueryMap{});
  ASSERT_FALSE(r.error) << r.error->text;
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, "not found");
  r = client->call("GET", "x/y", "", std::nullopt);
  EXPECT_EQ(r.status, 404);
  r = client->call("GET", "x/y", "", QueryMap{{"mac", "aa:bb:cc:dd:ee:ff"}, {"boxSerial", "S 1"}});
  EXPECT_EQ(r.status, 404);
  auto reqs = portal.requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].target, "/api/x/y");  // an empty map adds no "?"
  EXPECT_EQ(reqs[1].target, "/api/x/y");
  EXPECT_EQ(reqs[2].target, "/api/x/y?boxSerial=S+1&mac=aa%3Abb%3Acc%3Add%3Aee%3Aff");
  EXPECT_EQ(client->getRequestURL("box/getbox"), portal.baseUrl() + "/api/box/getbox");
}

TEST_F(ClientTest, TransportFailuresArePassedOnUnchanged) {
  // A portal that answers too late.
  for (const auto& op : kOps) {
    Answer slow = answer(200, "{}");
    slow.delay = 5s;
    portal.set(op.endpoint, slow);
  }
  Settings fast = portal.settings(Settings::defaults());
  fast.portalTimeout = 50ms;
  client = NewClient(conf, fast);
  for (const auto& op : kOps) {
    SCOPED_TRACE(op.endpoint);
    auto start = std::chrono::steady_clock::now();
    auto r = op.run(*client);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().text.find("timed out"), std::string::npos) << r.error().text;
  }
  InfoResult info = client->SendInfo();
  EXPECT_EQ(info.status, -1);

  // A portal that is not there, or whose certificate does not verify.
  std::string closed;
  {
    testkit::HttpsServer gone;
    closed = gone.baseUrl();
  }
  testkit::TestCa otherCa("Other CA");
  Settings s = portal.settings(Settings::defaults());
  s.portalTimeout = 500ms;
  for (const auto& [addr, ca] : {std::pair{closed, portal.caFile()}, std::pair{portal.baseUrl(), otherCa.certFile()}}) {
    SCOPED_TRACE(addr + " " + ca);
    s.portalAddress = addr;
    s.caFile = ca;
    client = NewClient(conf, s);
    for (const auto& op : kOps) {
      auto r = op.run(*client);
      ASSERT_FALSE(r) << op.endpoint;
      EXPECT_EQ(r.error().text.find("invalid response"), std::string::npos) << r.error().text;
      EXPECT_EQ(r.error().text.find("request failed"), std::string::npos) << r.error().text;
    }
    InfoResult info2 = client->SendInfo();
    EXPECT_EQ(info2.status, -1);
  }
}

TEST_F(ClientTest, ARedirectLoopFailsWithTheLastStatus) {
  // The POST is redirected to a page that redirects to itself.
  Answer loop = answer(302, "");
  loop.headers = {{"Location", "/loop"}};
  portal.set(FakePortal::kInfo, loop);
  portal.server().on("GET", "/loop", [loop](const RecordedRequest&) { return loop; });
  InfoResult info = client->SendInfo();
  EXPECT_EQ(info.status, 302);
  ASSERT_TRUE(info.error);
  EXPECT_NE(info.error->text.find("redirects"), std::string::npos) << info.error->text;
}

}  // namespace
}  // namespace movralin::api
