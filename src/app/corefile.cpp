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

// One word of the characters a domain name, an address or an identifier can
// hold: no white space, control character, brace, quote, '#' or ';'. Values
// come from the portal and the record and are written unquoted, so anything
// else could end a line or a block and add directives of its own.
bool isPlainWord(std::string_view s) {
  for (unsigned char c : s) {
    if (c <= 0x20 || c == 0x7f || c == '{' || c == '}' || c == '"' || c == '\'' || c == '`' || c == '#' || c == ';') {
      return false;
    }
  }
  return true;
}

}  // namespace

std::string App::forwarderValue(std::string_view what, const std::string& value) {
  if (isPlainWord(value)) return value;
  logger->Errorf("Forwarder configuration: dropped %s \"%s\"", what, value);
  return {};
}

std::vector<std::string> App::forwarderWords(std::string_view what, const std::vector<std::string>& values) {
  std::vector<std::string> kept;
  for (const auto& v : values) {
    if (isPlainWord(v)) {
      kept.push_back(v);
    } else {
      logger->Errorf("Forwarder configuration: dropped %s entry \"%s\"", what, v);
    }
  }
  return kept;
}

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

  // Every value written below is a plain word (or left out, with a warning):
  // the file keeps the template's lines and blocks whatever the portal sent.
  const std::string attach = forwarderValue("attach domain", c.AttachDomain);
  std::vector<std::string> entries;
  for (const std::string& raw : splitAll(c.DontTouchDomains, ",")) entries.emplace_back(trimSpace(raw));
  std::vector<std::string> dontTouch;
  std::vector<std::string> forwards;
  for (const std::string& entry : forwarderWords("don't-touch domain", entries)) {
    if (entry == ".") continue;
    dontTouch.push_back(entry);
    if (endsWith(entry, attach)) continue;
    // The name without its first character. An entry with nothing left, or
    // only ".", names no domain of its own (the latter would be a second
    // upstream): it gets no forward block.
    std::string domain = entry.empty() ? "" : entry.substr(1);
    if (domain.empty() || domain == ".") continue;
    forwards.push_back(format("\tforward %s %s %s", domain, getOrigServers(), kMaxFails));
  }

  std::string cache;
  if (c.IsSmartcacheEnabled == 1 && c.IsUserDisabledSmartcache == 0) cache = "\n\tcache {\n\t\tserve_stale\n\t}";

  std::string blockpage;
  if (c.EnableSslBlockPage && c.SSLBlockPageIPs && !c.SSLBlockPageIPs->empty()) {
    auto pages = forwarderWords("block-page address", c.BlockpageIPS.value_or(std::vector<std::string>{}));
    auto sslPages = forwarderWords("encrypted block-page address", *c.SSLBlockPageIPs);
    blockpage = format("\n\t\tblockpage_ips %s\n\t\tuse_ssl_blockpage_ips %s", join(pages, " "), join(sslPages, " "));
  }

  std::string aaaa;
  if (c.DropAaaa == 1) aaaa = "\n\tview default {\n\t\texpr type() not in ['AAAA']\n\t}";

  std::string text = format(
      kTemplate, cache, forwarderValue("box serial", c.GroupS), forwarderValue("box key", c.GroupK),
      forwarderValue("IP address", c.IP), forwarderValue("MAC address", c.MAC), attach, join(dontTouch, " "), blockpage,
      join(forwards, "\n"), join(forwarderWords("service resolver", splitAll(c.Dnsservers, " ")), " "), kMaxFails, aaaa,
      getOrigServers(), kMaxFails);
  return platform::writeFileInPlace(confDir + "/.config", text, 0600);
}

}  // namespace movralin::app
