/*
 * Turns the system's interface list into name, MAC and IPv4 entries and picks one of them to
 * identify the machine. toInterfaceAddresses skips interfaces with no hardware address and keeps
 * only IPv4 addresses, including those held in IPv4-mapped IPv6 form. selectMACFrom prefers an
 * "en" interface whose MAC equals the current one, so the choice stays the same while that
 * interface keeps an address.
 */
#include "app/interface_selection.h"

#include "core/text.h"
#include "platform/interfaces.h"

namespace movralin::app {
namespace {

std::string macText(const std::vector<std::uint8_t>& hw) {
  std::string out;
  for (size_t i = 0; i < hw.size(); ++i) {
    if (i > 0) out.push_back(':');
    // Each byte is hex-encoded on its own, so bytes 0x0a and 0x1b give "0a:1b".
    appendHex(out, std::string_view(reinterpret_cast<const char*>(&hw[i]), 1));
  }
  return out;
}

std::string dotted(const std::uint8_t* b) {
  return std::to_string(b[0]) + "." + std::to_string(b[1]) + "." + std::to_string(b[2]) + "." + std::to_string(b[3]);
}

bool isV4Mapped(const std::vector<std::uint8_t>& a) {
  if (a.size() != 16) return false;
  for (size_t i = 0; i < 10; ++i) {
    if (a[i] != 0) return false;
  }
  return a[10] == 0xFF && a[11] == 0xFF;
}

bool isEn(const std::string& name) { return name.size() >= 2 && name[0] == 'e' && name[1] == 'n'; }

}  // namespace

std::vector<InterfaceAddress> toInterfaceAddresses(const std::vector<platform::NetInterface>& list) {
  std::vector<InterfaceAddress> out;
  for (const auto& iface : list) {
    if (iface.hardwareAddr.empty()) continue;
    InterfaceAddress ia{iface.name, macText(iface.hardwareAddr), {}};
    for (const auto& a : iface.addrs) {
      if (a.size() == 4) {
        ia.IPs.push_back(dotted(a.data()));
      } else if (isV4Mapped(a)) {
        ia.IPs.push_back(dotted(a.data() + 12));
      }
    }
    out.push_back(std::move(ia));
  }
  return out;
}

Result<std::vector<InterfaceAddress>> getMACIPPairs() {
  auto list = platform::listInterfaces();
  if (!list) return fail(list.error());
  return toInterfaceAddresses(*list);
}

Result<InterfaceAddress> selectMACFrom(const std::vector<InterfaceAddress>& list, std::string_view currentMac) {
  if (list.empty()) return fail("no mac address found");
  const InterfaceAddress* first = nullptr;
  const InterfaceAddress* firstEn = nullptr;
  for (const auto& ia : list) {
    // An entry with no IPv4 address is never chosen, even when its MAC matches.
    if (ia.IPs.empty()) continue;
    if (first == nullptr) first = &ia;
    if (isEn(ia.Name)) {
      if (firstEn == nullptr) firstEn = &ia;
      // A match returns at once; otherwise the loop goes on, and the first "en" entry and the
      // first entry of any name remain as fallbacks.
      if (ia.MAC == currentMac) return ia;
    }
  }
  if (firstEn != nullptr) return *firstEn;
  if (first != nullptr) return *first;
  return fail("no ip address found");
}

Result<InterfaceAddress> selectMAC(std::string_view currentMac) {
  auto list = getMACIPPairs();
  if (!list) return fail(list.error());
  return selectMACFrom(*list, currentMac);
}

}  // namespace movralin::app
