// The machine's network interfaces as the system lists them: name, hardware
// address and the IPv4/IPv6 addresses configured on each. No filtering or
// interpretation beyond making the backends agree on what "no hardware
// address" means.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/error.h"

namespace movralin::platform {

struct NetInterface {
  std::string name;
  // Empty when the interface has none: loopback and tunnels.
  std::vector<std::uint8_t> hardwareAddr;
  // Raw addresses in the order the system reports them: 4 bytes for IPv4,
  // 16 bytes for IPv6.
  std::vector<std::vector<std::uint8_t>> addrs;
};

// Every interface, in the system's order. The error carries the system's
// reason ("getifaddrs: ...").
Result<std::vector<NetInterface>> listInterfaces();

}  // namespace movralin::platform
