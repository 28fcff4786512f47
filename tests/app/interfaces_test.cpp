/*
 * Tests which network interface identifies the machine, and the interface listing that feeds that
 * choice. selectMACFrom gets hand-built InterfaceAddress lists. toInterfaceAddresses gets raw
 * platform::NetInterface records. getMACIPPairs and selectMAC run against tap and tun devices
 * created with ip commands inside a private network namespace, and those tests are skipped when no
 * such namespace can be made. The detail helpers identifyingAddress and interfaceOf are also
 * called directly, to pin down which link-layer address types count and how a labelled address
 * name maps back to its interface.
 */
#include "app/interface_selection.h"

#include <gtest/gtest.h>

#include "kit/net_namespace.h"

namespace movralin::app {
namespace {

using List = std::vector<InterfaceAddress>;

// The expected preference runs in three steps. First comes an interface whose name starts with
// lower-case "en", has IPv4 and whose MAC equals current. Failing that, the first such "en"
// interface with IPv4. Failing that, the first interface of any name with IPv4. Trace of the
// second case: bridge100 has IPv4 but is not "en", en0 has no IPv4, so en5 wins although it is
// listed last.
TEST(SelectMAC, PrefersTheCurrentEnThenAnyEnThenAnyInterfaceWithIPv4) {
  const std::string macA = "aa:bb:cc:dd:ee:01", macB = "aa:bb:cc:dd:ee:02", macC = "aa:bb:cc:dd:ee:03";
  struct Case {
    const char* name;
    List list;
    std::string current;
    std::string want;  // name of the pick
  } cases[] = {
      {"first en with IPv4", {{"en0", macA, {"192.168.1.20"}}, {"en1", macB, {}}, {"bridge0", macC, {}}}, "", "en0"},
      {"en beats an earlier interface of another name",
       {{"bridge100", macA, {"10.0.0.1"}}, {"en0", macB, {}}, {"en5", macC, {"10.0.0.5"}}},
       "",
       "en5"},
      {"the current MAC wins among en interfaces",
       {{"en0", macA, {"10.0.0.1"}}, {"en7", macB, {"10.0.0.7"}}},
       macB,
       "en7"},
      {"a matching en without IPv4 counts for nothing",
       {{"en0", macA, {}}, {"en1", macB, {"10.0.0.2"}}, {"en2", macC, {"10.0.0.3"}}},
       macA,
       "en1"},
      {"a matching interface of another name counts for nothing",
       {{"en0", macA, {"10.0.0.1"}}, {"bridge0", macB, {"10.0.0.2"}}},
       macB,
       "en0"},
      {"upper-case MAC never matches",
       {{"en0", macA, {"10.0.0.1"}}, {"en1", "aa:bb:cc:dd:ee:ff", {"10.0.0.2"}}},
       "AA:BB:CC:DD:EE:FF",
       "en0"},
      {"En0 is not an en interface", {{"bridge0", macA, {"10.0.0.1"}}, {"En0", macB, {"10.0.0.2"}}}, macB, "bridge0"},
      {"a name of just en counts", {{"e", macA, {"10.0.0.1"}}, {"en", macB, {"10.0.0.2"}}}, "", "en"},
      {"no en at all: the first with IPv4",
       {{"bridge0", macA, {}}, {"awdl0", macB, {"10.0.0.2"}}, {"utun9", macC, {"10.0.0.3"}}},
       "",
       "awdl0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = selectMACFrom(c.list, c.current);
    // The error text is streamed so that a failing case shows why selection failed, not just that
    // it did.
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ(r->Name, c.want);
    // Every pick in the table carries at least one IPv4 address; an interface without IPv4 is
    // never chosen.
    EXPECT_FALSE(r->IPs.empty());
  }
}

// The two failures give different texts. An empty list reports the MAC failure. A non-empty list
// where no interface has IPv4 reports the IP failure, so a caller can tell "no hardware" from
// "offline".
TEST(SelectMAC, FailsWithoutInterfacesOrWithoutIPv4) {
  auto none = selectMACFrom({}, "");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text, "no mac address found");
  auto offline = selectMACFrom({{"en0", "aa:bb:cc:dd:ee:01", {}}, {"en1", "aa:bb:cc:dd:ee:02", {}}}, "");
  ASSERT_FALSE(offline);
  EXPECT_EQ(offline.error().text, "no ip address found");
}

// lo0 and utun0 have no hardware address and must be dropped. The other three keep their input
// order. MAC bytes become lower-case, colon-separated, two-digit hex of whatever length is given
// (bridge0 has eight bytes). Only IPv4 addresses survive, in order.
TEST(InterfaceAddresses, KeepInterfacesWithHardwareAddressesAndTheirIPv4) {
  using platform::NetInterface;
  std::vector<std::uint8_t> v4{192, 168, 1, 20};
  std::vector<std::uint8_t> v6(16, 0);
  v6[0] = 0xfd;
  v6[15] = 1;
  std::vector<std::uint8_t> mapped{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 1, 2, 3};
  std::vector<std::uint8_t> almostMapped = mapped;
  // Setting one of the leading bytes breaks the mapped prefix, so this address must be dropped
  // like any other IPv6 address.
  almostMapped[9] = 1;
  std::vector<NetInterface> raw{
      {"lo0", {}, {{127, 0, 0, 1}}},
      {"en0", {0xaa, 0xbb, 0xcc, 0x0d, 0xee, 0xff}, {v6, v4, mapped, almostMapped}},
      {"en1", {0x02, 0, 0, 0, 0, 0x0a}, {}},
      {"bridge0", {1, 2, 3, 4, 5, 6, 7, 8}, {v6}},
      {"utun0", {}, {{10, 9, 9, 9}}},
  };
  List got = toInterfaceAddresses(raw);
  // Three of the five records are kept: those with a non-empty hardware address.
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].Name, "en0");
  EXPECT_EQ(got[0].MAC, "aa:bb:cc:0d:ee:ff");
  EXPECT_EQ(got[0].IPs, (std::vector<std::string>{"192.168.1.20", "10.1.2.3"}));
  EXPECT_EQ(got[1].Name, "en1");
  EXPECT_EQ(got[1].MAC, "02:00:00:00:00:0a");
  // An interface is listed even with no addresses at all; only selection later requires IPv4.
  EXPECT_TRUE(got[1].IPs.empty());
  EXPECT_EQ(got[2].Name, "bridge0");
  EXPECT_EQ(got[2].MAC, "01:02:03:04:05:06:07:08");
  EXPECT_TRUE(got[2].IPs.empty());
}

// The machine's own listing, inside a namespace holding interfaces made here.
TEST(InterfaceAddresses, ListsTheSystemsInterfacesInItsOrder) {
  // Creating tap and tun devices needs a namespace of its own in which ip may be run; without one
  // the test is skipped rather than failed.
  testkit::NetNamespace ns;
  if (!ns.ok()) GTEST_SKIP() << "no private network namespace: " << ns.error();
  // A tap device has an Ethernet-style hardware address, so it is listed. The tun device added at
  // the end has none.
  ns.ip({"tuntap", "add", "mode", "tap", "name", "en0"});
  ns.ip({"link", "set", "en0", "address", "aa:bb:cc:dd:ee:ff"});
  ns.ip({"addr", "add", "192.168.1.20/24", "dev", "en0"});
  ns.ip({"addr", "add", "10.1.2.3/16", "dev", "en0"});
  // The IPv6 address on en0 must not show up among its listed IPs.
  ns.ip({"-6", "addr", "add", "fd00::20/64", "dev", "en0"});
  ns.ip({"tuntap", "add", "mode", "tap", "name", "en1"});
  ns.ip({"link", "set", "en1", "address", "aa:bb:cc:dd:ee:01"});
  ns.ip({"tuntap", "add", "mode", "tap", "name", "bridge0"});
  ns.ip({"link", "set", "bridge0", "address", "aa:bb:cc:dd:ee:02"});
  ns.ip({"-6", "addr", "add", "fd00::30/64", "dev", "bridge0"});
  ns.ip({"tuntap", "add", "mode", "tun", "name", "tun0"});
  ns.ip({"addr", "add", "10.8.0.1/24", "dev", "tun0"});

  auto got = getMACIPPairs();
  ASSERT_TRUE(got) << got.error().text;
  ASSERT_EQ(got->size(), 3u);  // lo and the tunnel have no hardware address
  EXPECT_EQ((*got)[0].Name, "en0");
  EXPECT_EQ((*got)[0].MAC, "aa:bb:cc:dd:ee:ff");
  // Addresses are listed in the order they were added, with the IPv6 one left out.
  EXPECT_EQ((*got)[0].IPs, (std::vector<std::string>{"192.168.1.20", "10.1.2.3"}));
  EXPECT_EQ((*got)[1].Name, "en1");
  EXPECT_TRUE((*got)[1].IPs.empty());
  EXPECT_EQ((*got)[2].Name, "bridge0");
  EXPECT_TRUE((*got)[2].IPs.empty());

  // With no current MAC, en0 wins as the first "en" interface with IPv4, and its first IP is the
  // first one added.
  auto pick = selectMAC("");
  ASSERT_TRUE(pick) << pick.error().text;
  EXPECT_EQ(pick->Name, "en0");
  EXPECT_EQ(pick->IPs.front(), "192.168.1.20");
}

// Addresses carrying a label ("en1:5") belong to their interface.
TEST(InterfaceAddresses, LabelledAddressesBelongToTheirInterface) {
  testkit::NetNamespace ns;
  if (!ns.ok()) GTEST_SKIP() << "no private network namespace: " << ns.error();
  ns.ip({"tuntap", "add", "mode", "tap", "name", "en0"});
  ns.ip({"link", "set", "en0", "address", "aa:bb:cc:dd:ee:ff"});
  ns.ip({"addr", "add", "192.168.1.20/24", "dev", "en0"});
  // The label gives this address a name other than its device's; the listing must still attribute
  // it to en0, cutting the name at the colon as interfaceOf does.
  ns.ip({"addr", "add", "10.1.2.3/16", "dev", "en0", "label", "en0:1"});
  ns.ip({"tuntap", "add", "mode", "tap", "name", "en1"});
  ns.ip({"link", "set", "en1", "address", "aa:bb:cc:dd:ee:01"});
  // en1's only address carries a non-numeric label suffix and must still count for en1.
  ns.ip({"addr", "add", "10.5.5.5/24", "dev", "en1", "label", "en1:only"});

  auto got = getMACIPPairs();
  ASSERT_TRUE(got) << got.error().text;
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0].Name, "en0");
  EXPECT_EQ((*got)[0].IPs, (std::vector<std::string>{"192.168.1.20", "10.1.2.3"}));
  EXPECT_EQ((*got)[1].Name, "en1");
  EXPECT_EQ((*got)[1].IPs, (std::vector<std::string>{"10.5.5.5"}));
}

// Linux link-layer addresses: only a 6-byte Ethernet-style one identifies a
// machine (tunnels give 4-byte ones; loopback six zero bytes).
TEST(InterfaceAddresses, OnlyEthernetStyleHardwareAddressesCount) {
  // The cases pass raw link-layer type numbers, with the matching ARPHRD names noted beside them;
  // only Ethernet with six non-zero bytes is kept.
  const std::uint8_t six[] = {0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
  const std::uint8_t zero6[] = {0, 0, 0, 0, 0, 0};
  const std::uint8_t four[] = {10, 0, 0, 2};
  // Twenty bytes, the first one 1 and the rest zero.
  const std::uint8_t twenty[20] = {1};
  struct Case {
    const char* what;
    unsigned type;
    const std::uint8_t* bytes;
    std::size_t length;
    bool kept;
  } cases[] = {
      {"ethernet", 1 /* ARPHRD_ETHER */, six, 6, true},
      {"loopback", 772 /* ARPHRD_LOOPBACK */, zero6, 6, false},
      {"ipip tunnel (tunl0)", 768 /* ARPHRD_TUNNEL */, zero6, 4, false},
      {"sit tunnel", 776 /* ARPHRD_SIT */, four, 4, false},
      {"gre tunnel", 778 /* ARPHRD_IPGRE */, four, 4, false},
      {"infiniband", 32 /* ARPHRD_INFINIBAND */, twenty, 20, false},
      {"none (tun)", 65534 /* ARPHRD_NONE */, six, 0, false},
  };
  for (const auto& c : cases) {
    // identifyingAddress returns an empty string for an address that does not identify the
    // machine; only emptiness is checked here.
    auto got = platform::detail::identifyingAddress(c.type, c.bytes, c.length);
    EXPECT_EQ(!got.empty(), c.kept) << c.what;
  }
  // interfaceOf drops everything from the first colon on; a name without a colon comes back
  // unchanged.
  EXPECT_EQ(platform::detail::interfaceOf("en0:1"), "en0");
  EXPECT_EQ(platform::detail::interfaceOf("en0"), "en0");
}

// A tun device alone gives a successful but empty listing, and selection then reports the MAC
// failure rather than the IP failure.
TEST(InterfaceAddresses, OnlyLoopbackAndTunnelsMeanNoMacAddress) {
  testkit::NetNamespace ns;
  if (!ns.ok()) GTEST_SKIP() << "no private network namespace: " << ns.error();
  ns.ip({"tuntap", "add", "mode", "tun", "name", "utun0"});
  ns.ip({"addr", "add", "10.8.0.1/24", "dev", "utun0"});
  auto got = getMACIPPairs();
  ASSERT_TRUE(got) << got.error().text;
  EXPECT_TRUE(got->empty());
  auto pick = selectMAC("");
  ASSERT_FALSE(pick);
  EXPECT_EQ(pick.error().text, "no mac address found");
}

}  // namespace
}  // namespace movralin::app
