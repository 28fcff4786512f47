// The local forwarder's configuration file (.config, Corefile syntax) and the
// list of the machine's original DNS servers (.orig, written by the helper).
#include "app/app.h"
#include "core/format.h"
#include "core/text.h"
#include "platform/files.h"

namespace movralin::app {
namespace {

constexpr const char* kMaxFails = "{\n\t\tmax_fails 0\n\t}\n";

constexpr const char* kTemplate =
    ". {\n\tbind 127.0.0.1\n\tlog\n%s\n\tview default {\n\t\texpr type() in ['A']\n\t}\n\tmovralin {\n"
    "\t\tgroup_s %s\n\t\tgroup_k %s\n\t\tip %s\n\t\tmac %s\n\t\tattach_domain %s\n\t\tdont_touch_domains %s\n"
    "\t\t%s\n\t}\n%s\n\tforward . %s %s\n}\n. {\n\tbind 127.0.0.1\n\tlog\n\t%s\n\tforward . %s %s\n}\n";

bool endsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

}  // namespace

std::string App::getOrigServers() {
  auto text = platform::readFile(confDir + "/.orig");
  if (!text) {
    logger->Error("Error reading original servers");
    return settings.fallbackResolvers;
  }
  std::vector<std::string> kept;
  for (const std::string& entry : splitAll(trimSpace(*text), " ")) {
    if (entry.find(':') == std::string::npos) kept.push_back(entry);
  }
  std::string joined = join(kept, " ");
  return joined.empty() ? settings.fallbackResolvers : joined;
}

Result<void> App::writeCorefile() {
  const api::Config c = conf->snapshot();

  std::vector<std::string> dontTouch;
  std::vector<std::string> forwards;
  for (const std::string& raw : splitAll(c.DontTouchDomains, ",")) {
    std::string entry(trimSpace(raw));
    if (entry == ".") continue;
    dontTouch.push_back(entry);
    if (endsWith(entry, c.AttachDomain)) continue;
    // An empty entry has no leading character to drop and names no domain:
    // it gets no forward block.
    if (entry.empty()) continue;
    forwards.push_back(format("\tforward %s %s %s", entry.substr(1), getOrigServers(), kMaxFails));
  }

  std::string cache;
  if (c.IsSmartcacheEnabled == 1 && c.IsUserDisabledSmartcache == 0) cache = "\n\tcache {\n\t\tserve_stale\n\t}";

  std::string blockpage;
  if (c.EnableSslBlockPage && c.SSLBlockPageIPs && !c.SSLBlockPageIPs->empty()) {
    blockpage = format("\n\t\tblockpage_ips %s\n\t\tuse_ssl_blockpage_ips %s",
                       join(c.BlockpageIPS.value_or(std::vector<std::string>{}), " "), join(*c.SSLBlockPageIPs, " "));
  }

  std::string aaaa;
  if (c.DropAaaa == 1) aaaa = "\n\tview default {\n\t\texpr type() not in ['AAAA']\n\t}";

  std::string text =
      format(kTemplate, cache, c.GroupS, c.GroupK, c.IP, c.MAC, c.AttachDomain, join(dontTouch, " "), blockpage,
             join(forwards, "\n"), c.Dnsservers, kMaxFails, aaaa, getOrigServers(), kMaxFails);
  return platform::writeFileInPlace(confDir + "/.config", text, 0600);
}

}  // namespace movralin::app
