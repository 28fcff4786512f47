// The sandbox daemon against the portal simulator, the helper script and a
// real forwarder: registration, protection switched on and off by every
// road, and the resolver file repaired behind the daemon's back.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>

#include "e2e/world.h"

namespace movralin::testkit {
namespace {

using nlohmann::json;

bool has(const std::vector<std::string>& v, const std::string& x) {
  return std::find(v.begin(), v.end(), x) != v.end();
}

TEST(ProtectionFlow, RegistersProtectsAndFollowsUserPortalAndResolverFileChanges) {
  World w;
  SandboxProcess& d = w.startDaemon();

  // Registration: the box, the agent, its serial saved in Config.json.
  ASSERT_TRUE(d.waitForOutput("msg=Registering..", 20s)) << d.out() << d.err();
  ASSERT_TRUE(World::waitUntil(
      [&] { return w.file("support/Config.json").find(R"("group_a":"AGENT-1")") != std::string::npos; }, 20s))
      << d.out();
  auto endpoints = w.portalEndpoints();
  for (const char* e : {"box/getbox", "box/createroamingclient", "box/agent", "box/conf", "agent/conf"}) {
    EXPECT_TRUE(has(endpoints, e)) << e;
  }
  json agent = w.portalState()["agents"]["AGENT-1"];
  EXPECT_EQ(agent["hostName"], "sandbox-host");
  EXPECT_EQ(agent["mac"], World::kMac);

  // The first check switches protection on: the original server saved, the
  // resolver file names the forwarder (its other lines kept), the forwarder
  // answers through the service's resolver with AAAA records filtered, and
  // sends the don't-touch domain to the original server.
  ASSERT_TRUE(w.waitProtected()) << d.out() << w.file("log/helper.log");
  EXPECT_TRUE(d.waitForOutput("msg=Enabling..", 1s));
  EXPECT_EQ(w.file("support/.orig"), "127.0.0.4");
  EXPECT_EQ(w.resolv(), "search sandbox.test\nnameserver 127.0.0.1\n");
  auto viaForwarder = w.lookup(World::kProbe, "127.0.0.1");
  ASSERT_TRUE(viaForwarder) << viaForwarder.error().text;
  EXPECT_EQ(*viaForwarder, std::vector<std::string>{World::kProbeV4});
  auto direct = w.lookup(World::kProbe, "127.0.0.2");
  ASSERT_TRUE(direct);
  EXPECT_EQ(direct->size(), 2u);
  auto intranet = w.lookup(World::kIntranetHost, "127.0.0.1");
  ASSERT_TRUE(intranet) << intranet.error().text;
  EXPECT_EQ(*intranet, std::vector<std::string>{World::kIntranetAddr});
  EXPECT_FALSE(has(w.service->names(DnsServer::kA), World::kIntranetHost));
  json st = w.status();
  EXPECT_EQ(st["enabled"], true);
  EXPECT_EQ(st["version"], "2.2.3");
  EXPECT_EQ(st["nextVersion"], "2.2.3");

  // The user's switch: a wrong password changes nothing, the right one
  // switches protection off until the user switches it on again.
  HttpReply wrong = w.api("POST", "/api/disable", R"({"pass":"guess"})");
  EXPECT_EQ(wrong.status, 400);
  EXPECT_EQ(wrong.body, "Bad Request");
  EXPECT_EQ(w.status()["disableReason"], 1);
  HttpReply right = w.api("POST", "/api/disable", json{{"pass", World::kPassword}}.dump());
  EXPECT_EQ(right.status, 200) << right.body << right.error;
  ASSERT_TRUE(w.waitUnprotected(2)) << d.out();
  EXPECT_EQ(w.resolv(), "search sandbox.test\nnameserver 127.0.0.4\n");
  EXPECT_NE(w.file("support/Config.json").find(R"("is_user_disabled":1)"), std::string::npos);
  size_t mark = d.out().size();
  ASSERT_TRUE(d.waitForOutputAfter("msg=\"Already deactive\"", mark, 10s)) << d.out();
  EXPECT_EQ(w.status()["disableReason"], 2);

  HttpReply on = w.api("POST", "/api/enable");
  EXPECT_EQ(on.status, 200) << on.body << on.error;
  ASSERT_TRUE(w.waitProtected()) << d.out();
  EXPECT_NE(w.file("support/Config.json").find(R"("is_user_disabled":0)"), std::string::npos);

  // The portal switches the agent off (reason 3), then on again.
  mark = d.out().size();
  w.portalPatch(R"({"agents":{"AGENT-1":{"conf":{"isDisabled":1}}}})");
  ASSERT_TRUE(w.waitUnprotected(3)) << d.out();
  EXPECT_TRUE(d.waitForOutputAfter("msg=\"Config change detected\"", mark, 1s));
  w.portalPatch(R"({"agents":{"AGENT-1":{"conf":{"isDisabled":0}}}})");
  ASSERT_TRUE(w.waitProtected()) << d.out();

  // Someone rewrites the resolver file: the watcher notices and the next
  // check puts the forwarder back (the new server counts as the original).
  mark = d.out().size();
  w.sb.dir().write("etc/resolv.conf", "nameserver 192.0.2.99\n");
  ASSERT_TRUE(d.waitForOutputAfter("msg=\"System DNS configuration change detected\"", mark, 10s)) << d.out();
  ASSERT_TRUE(World::waitUntil([&] { return w.resolv() == "nameserver 127.0.0.1\n"; }, 20s)) << w.resolv();
  ASSERT_TRUE(w.waitProtected()) << d.out();
  EXPECT_EQ(w.file("support/.orig"), "192.0.2.99");

  // An orderly stop.
  d.signal(SIGTERM);
  EXPECT_EQ(exitCode(d.wait(20s)), 0) << d.out() << d.err();
  EXPECT_TRUE(d.waitForOutput("msg=\"Shutting down..\"", 1s));
}

}  // namespace
}  // namespace movralin::testkit
