// The machine's network interfaces as the system lists them: name, hardware
// address and the IPv4/IPv6 addresses configured on each. No filtering or
// interpretation beyond making the backends agree on what "no hardware
// address" means.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/error.h"

namespace movralin::platform {

struct NetInterface {
  std::string name;
  // Empty when the interface has none that can identify a machine: loopback
  // and tunnels (which report 4-byte or all-zero addresses on Linux), and
  // anything else without a 6-byte Ethernet-style address.
  std::vector<std::uint8_t> hardwareAddr;
  // Raw addresses in the order the system reports them: 4 bytes for IPv4,
  // 16 bytes for IPv6.
  std::vector<std::vector<std::uint8_t>> addrs;
};

// Every interface, in the system's order, each address attributed to its
// interface (a labelled address such as "en0:1" belongs to "en0"). The error
// carries the system's reason ("getifaddrs: ...").
Result<std::vector<NetInterface>> listInterfaces();

// The rules behind listInterfaces, apart from the system call (tests).
namespace detail {
// The interface an address entry belongs to: the name up to a ':' label.
std::string interfaceOf(const char* entryName);
// The hardware address of a link-layer entry of `type` (ARPHRD_*): its bytes
// when they are a 6-byte Ethernet-style address on anything but loopback,
// else none.
std::vector<std::uint8_t> identifyingAddress(unsigned type, const std::uint8_t* bytes, std::size_t length);
}  // namespace detail

}  // namespace movralin::platform
