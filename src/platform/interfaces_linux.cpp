#include "platform/errors.h"
#include "platform/interfaces.h"

#include <ifaddrs.h>
#include <linux/if_arp.h>
#include <linux/if_packet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

namespace movralin::platform {

namespace detail {

std::string interfaceOf(const char* entryName) {
  std::string name = entryName;
  return name.substr(0, name.find(':'));
}

std::vector<std::uint8_t> identifyingAddress(unsigned type, const std::uint8_t* bytes, std::size_t length) {
  // Linux gives the loopback interface six zero bytes where other systems
  // give it no hardware address at all; tunnels give 4-byte addresses.
  if (type == ARPHRD_LOOPBACK || length != 6) return {};
  return std::vector<std::uint8_t>(bytes, bytes + length);
}

}  // namespace detail

Result<std::vector<NetInterface>> listInterfaces() {
  ifaddrs* head = nullptr;
  if (::getifaddrs(&head) != 0) return fail("getifaddrs: " + errnoText(errno));

  // getifaddrs gives one entry per (interface, address); the AF_PACKET
  // entries come first, in interface-index order.
  std::vector<NetInterface> out;
  auto entryFor = [&out](const std::string& name) -> NetInterface& {
    for (auto& i : out) {
      if (i.name == name) return i;
    }
    out.push_back(NetInterface{name, {}, {}});
    return out.back();
  };
  for (ifaddrs* a = head; a != nullptr; a = a->ifa_next) {
    if (a->ifa_name == nullptr) continue;
    const std::string name = detail::interfaceOf(a->ifa_name);
    NetInterface& iface = entryFor(name);
    if (a->ifa_addr == nullptr) continue;
    switch (a->ifa_addr->sa_family) {
      case AF_PACKET: {
        const auto* ll = reinterpret_cast<const sockaddr_ll*>(a->ifa_addr);
        size_t n = ll->sll_halen <= sizeof ll->sll_addr ? ll->sll_halen : sizeof ll->sll_addr;
        iface.hardwareAddr = detail::identifyingAddress(ll->sll_hatype, ll->sll_addr, n);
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
