// The sandbox daemon while its peers fail: the portal going away and coming
// back, the service's resolvers stopping to answer and answering again.
#include <gtest/gtest.h>

#include <algorithm>

#include "e2e/world.h"

namespace movralin::testkit {
namespace {

TEST(DaemonResilience, PortalGoingAwayKeepsProtectionAndItsReturnIsFollowed) {
  World w;
  SandboxProcess& d = w.startDaemon();
  ASSERT_TRUE(w.waitProtected()) << d.out() << w.file("log/helper.log");

  size_t mark = d.out().size();
  w.stopPortal();
  ASSERT_TRUE(d.waitForOutputAfter("level=ERROR msg=\"Config fetching failed\"", mark, 10s)) << d.out();
  // The decision is taken on the record as it stands: protection stays on.
  nlohmann::json st = w.status();
  EXPECT_EQ(st["disableReason"], 1);
  EXPECT_EQ(st["active"], true);
  EXPECT_EQ(st["nextVersion"], "Failed to fetch");
  EXPECT_TRUE(w.forwarderRunning());

  // Back with the same state and keys: the daemon syncs again and follows
  // the portal's switch.
  w.startPortal();
  ASSERT_TRUE(World::waitUntil(
      [&] {
        auto e = w.portalEndpoints();
        return std::find(e.begin(), e.end(), "agent/conf") != e.end();
      },
      10s))
      << d.out();
  w.portalPatch(R"({"agents":{"AGENT-1":{"conf":{"isDisabled":1}}}})");
  ASSERT_TRUE(w.waitUnprotected(3)) << d.out();
}

TEST(DaemonResilience, ServiceResolversDownSwitchesProtectionOffUntilTheyAnswer) {
  World w;
  SandboxProcess& d = w.startDaemon();
  ASSERT_TRUE(w.waitProtected()) << d.out() << w.file("log/helper.log");

  for (uint16_t type : {DnsServer::kA, DnsServer::kAAAA}) {
    w.service->on(World::kProbe, type, DnsServer::Answer::code(DnsServer::ServFail));
  }
  ASSERT_TRUE(w.waitUnprotected(6)) << d.out();
  EXPECT_NE(d.out().find("msg=\"Disable checks finished, must be deactive, reason=6\""), std::string::npos);
  EXPECT_EQ(w.resolv(), "search sandbox.test\nnameserver 127.0.0.4\n");

  w.service->addresses(World::kProbe, {World::kProbeV4, World::kProbeV6});
  ASSERT_TRUE(w.waitProtected()) << d.out();
  auto viaForwarder = w.lookup(World::kProbe, "127.0.0.1");
  ASSERT_TRUE(viaForwarder) << viaForwarder.error().text;
  EXPECT_EQ(*viaForwarder, std::vector<std::string>{World::kProbeV4});
}

}  // namespace
}  // namespace movralin::testkit
