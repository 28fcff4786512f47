// The interfaces whose MAC and IPv4 address can identify the machine to the
// portal, and the choice of one of them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "platform/interfaces.h"

namespace movralin::app {

struct InterfaceAddress {
  std::string Name;
  std::string MAC;               // "aa:bb:cc:dd:ee:ff": lower-case hex bytes joined by ":"
  std::vector<std::string> IPs;  // IPv4 in dotted decimal, in the system's order; may be empty
};

// The interfaces that have a hardware address, in the given order, with
// their IPv4 addresses (4-byte ones and IPv4-mapped IPv6 ones); every other
// address is dropped.
std::vector<InterfaceAddress> toInterfaceAddresses(const std::vector<platform::NetInterface>& list);

// The same for the machine's interfaces, or the system's error.
Result<std::vector<InterfaceAddress>> getMACIPPairs();

// Picks the identifying interface from `list`, among those with an IPv4
// address: the first whose name starts with "en" and whose MAC equals
// `currentMac` byte for byte, else the first "en" one, else the first of
// any name. Errors: "no mac address found" for an empty list, "no ip address
// found" when no entry has an IPv4 address.
Result<InterfaceAddress> selectMACFrom(const std::vector<InterfaceAddress>& list, std::string_view currentMac);

// selectMACFrom over getMACIPPairs.
Result<InterfaceAddress> selectMAC(std::string_view currentMac);

}  // namespace movralin::app
