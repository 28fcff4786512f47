#include "platform/interfaces.h"

#include <ifaddrs.h>
#include <linux/if_arp.h>
#include <linux/if_packet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

namespace movralin::platform {

Result<std::vector<NetInterface>> listInterfaces() {
  ifaddrs* head = nullptr;
  if (::getifaddrs(&head) != 0) return fail("getifaddrs: " + errnoText(errno));

  // getifaddrs gives one entry per (interface, address); the AF_PACKET
  // entries come first, in interface-index order.
  std::vector<NetInterface> out;
  auto entryFor = [&out](const char* name) -> NetInterface& {
    for (auto& i : out) {
      if (i.name == name) return i;
    }
    out.push_back(NetInterface{name, {}, {}});
    return out.back();
  };
  for (ifaddrs* a = head; a != nullptr; a = a->ifa_next) {
    if (a->ifa_name == nullptr) continue;
    NetInterface& iface = entryFor(a->ifa_name);
    if (a->ifa_addr == nullptr) continue;
    switch (a->ifa_addr->sa_family) {
      case AF_PACKET: {
        const auto* ll = reinterpret_cast<const sockaddr_ll*>(a->ifa_addr);
        // Linux gives the loopback interface six zero bytes where other
        // systems give it no hardware address at all.
        if (ll->sll_hatype == ARPHRD_LOOPBACK) break;
        size_t n = ll->sll_halen <= sizeof ll->sll_addr ? ll->sll_halen : sizeof ll->sll_addr;
        iface.hardwareAddr.assign(ll->sll_addr, ll->sll_addr + n);
        break;
      }
      case AF_INET: {
        const auto* in = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
        const auto* b = reinterpret_cast<const std::uint8_t*>(&in->sin_addr);
        iface.addrs.emplace_back(b, b + 4);
        break;
      }
      case AF_INET6: {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(a->ifa_addr);
        const auto* b = reinterpret_cast<const std::uint8_t*>(&in6->sin6_addr);
        iface.addrs.emplace_back(b, b + 16);
        break;
      }
      default: break;
    }
  }
  ::freeifaddrs(head);
  return out;
}

}  // namespace movralin::platform
