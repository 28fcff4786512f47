// The forwarder file (.config): whatever values the portal and the record
// hold, the written file keeps the template's lines and blocks. The file is
// read back line by line against the shapes the template allows: two server
// blocks, exactly one upstream "forward ." in the first (per-domain forwards
// name a domain other than "."), no line of another shape, and each value a
// blank-separated list of words that cannot end a line or a block, quote or
// comment. Values made only of letters, digits and ".:_-" are written as
// they are.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_app.h"
#include "platform/files.h"

namespace {

using movralin::api::Config;

std::string g_text;  // the file being checked, for the report

[[noreturn]] void finding(const std::string& what, std::size_t line) {
  std::fprintf(stderr, "corefile: line %zu: %s\n--- written:\n%s---\n", line + 1, what.c_str(), g_text.c_str());
  std::abort();
}

bool breaksStructure(unsigned char c) {
  return c <= 0x20 || c == 0x7f || c == '{' || c == '}' || c == '"' || c == '\'' || c == '`' || c == '#' || c == ';';
}

// Words separated by single blanks; empty words are allowed only where the
// list may hold them (the don't-touch list keeps empty entries).
bool isWordList(std::string_view s, bool emptyWords) {
  std::size_t start = 0;
  for (;;) {
    std::size_t end = s.find(' ', start);
    std::string_view word = s.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (word.empty() && !emptyWords) return false;
    for (unsigned char c : word) {
      if (breaksStructure(c)) return false;
    }
    if (end == std::string_view::npos) return true;
    start = end + 1;
  }
}

bool isPlain(std::string_view s) {
  for (unsigned char c : s) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == ':' ||
              c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

class Lines {
 public:
  explicit Lines(const std::string& text) {
    if (text.empty() || text.back() != '\n') finding("the file does not end with a line feed", 0);
    std::size_t start = 0;
    while (start < text.size()) {
      std::size_t end = text.find('\n', start);
      lines_.emplace_back(text.data() + start, end - start);
      start = end + 1;
    }
  }

  bool done() const { return at_ == lines_.size(); }
  std::size_t at() const { return at_; }
  std::string_view peek() const { return done() ? std::string_view("<end of file>") : lines_[at_]; }

  void expect(std::string_view line) {
    if (peek() != line || done())
      finding("want \"" + std::string(line) + "\", have \"" + std::string(peek()) + "\"", at_);
    ++at_;
  }
  bool accept(std::string_view line) {
    if (done() || peek() != line) return false;
    ++at_;
    return true;
  }
  // A line "<prefix><value>"; gives the value.
  std::string_view value(std::string_view prefix) {
    std::string_view l = peek();
    if (done() || l.substr(0, prefix.size()) != prefix) {
      finding("want a line starting \"" + std::string(prefix) + "\", have \"" + std::string(l) + "\"", at_);
    }
    ++at_;
    return l.substr(prefix.size());
  }
  // A list of plain words (or nothing).
  std::string_view words(std::string_view prefix, bool emptyWords) {
    std::string_view v = value(prefix);
    if (!v.empty() && !isWordList(v, emptyWords))
      finding("not a list of plain words: \"" + std::string(v) + "\"", at_ - 1);
    return v;
  }
  // One plain word (or nothing).
  std::string_view word(std::string_view prefix) {
    std::string_view v = words(prefix, false);
    if (v.find(' ') != std::string_view::npos) finding("more than one word: \"" + std::string(v) + "\"", at_ - 1);
    return v;
  }

 private:
  std::vector<std::string_view> lines_;
  std::size_t at_ = 0;
};

// A "forward <name> <servers> {" block with its max_fails line. The
// upstream forwards "." to the service's resolvers (possibly none, with
// empty words where the record's list has them); a per-domain forward names
// one domain and sends it to the original servers.
void forwardBlock(Lines& in, bool upstream) {
  std::string_view rest = in.value("\tforward ");
  std::size_t line = in.at() - 1;
  if (rest.size() < 2 || rest.substr(rest.size() - 2) != " {") finding("a forward line without \" {\"", line);
  rest.remove_suffix(2);
  std::size_t blank = rest.find(' ');
  if (blank == std::string_view::npos) finding("a forward line without servers", line);
  std::string_view name = rest.substr(0, blank);
  std::string_view servers = rest.substr(blank + 1);
  if (upstream) {
    if (name != ".") finding("want the upstream forward", line);
    if (!servers.empty() && !isWordList(servers, true)) finding("upstream servers that are not plain words", line);
  } else {
    if (name.empty() || name == "." || !isWordList(name, false)) finding("a forward for no plain domain", line);
    if (!isWordList(servers, false)) finding("original servers that are not plain words", line);
  }
  in.expect("\t\tmax_fails 0");
  in.expect("\t}");
}

struct Written {
  std::string_view groupS, groupK, ip, mac, attach, dontTouch;
};

Written checkStructure(const std::string& text) {
  g_text = text;
  Lines in(text);
  Written w;
  // The first block: A queries, the plugin, the per-domain forwards and the
  // upstream.
  in.expect(". {");
  in.expect("\tbind 127.0.0.1");
  in.expect("\tlog");
  in.expect("");
  if (in.accept("\tcache {")) {
    in.expect("\t\tserve_stale");
    in.expect("\t}");
  }
  in.expect("\tview default {");
  in.expect("\t\texpr type() in ['A']");
  in.expect("\t}");
  in.expect("\tmovralin {");
  w.groupS = in.word("\t\tgroup_s ");
  w.groupK = in.word("\t\tgroup_k ");
  w.ip = in.word("\t\tip ");
  w.mac = in.word("\t\tmac ");
  w.attach = in.word("\t\tattach_domain ");
  w.dontTouch = in.words("\t\tdont_touch_domains ", true);
  in.expect("\t\t");
  if (in.peek().substr(0, 16) == "\t\tblockpage_ips ") {
    in.words("\t\tblockpage_ips ", true);
    in.words("\t\tuse_ssl_blockpage_ips ", true);
  }
  in.expect("\t}");
  // Per-domain forwards, each followed by an empty line, or one empty line.
  if (!in.accept("")) {
    while (in.peek().substr(0, 11) != "\tforward . ") {
      forwardBlock(in, false);
      in.expect("");
    }
  }
  forwardBlock(in, true);
  in.expect("");
  in.expect("}");
  // The second block: every other query to the original servers.
  in.expect(". {");
  in.expect("\tbind 127.0.0.1");
  in.expect("\tlog");
  in.expect("\t");
  if (in.accept("\tview default {")) {
    in.expect("\t\texpr type() not in ['AAAA']");
    in.expect("\t}");
  }
  forwardBlock(in, true);
  in.expect("");
  in.expect("}");
  if (!in.done()) finding("a line after the second block", in.at());
  return w;
}

std::optional<std::vector<std::string>> takeList(FuzzedDataProvider& in) {
  if (!in.ConsumeBool()) return std::nullopt;
  std::vector<std::string> list(in.ConsumeIntegralInRange<std::size_t>(0, 4));
  for (auto& s : list) s = in.ConsumeRandomLengthString(64);
  return list;
}

void keptAsItIs(std::string_view field, const std::string& given, std::string_view written) {
  if (isPlain(given) && written != given) {
    std::fprintf(stderr, "corefile: %.*s \"%s\" written as \"%.*s\"\n", static_cast<int>(field.size()), field.data(),
                 given.c_str(), static_cast<int>(written.size()), written.data());
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto& app = movralin::fuzz::fuzzApp();
  FuzzedDataProvider in(data, size);
  Config given;
  app.conf->update([&](Config& c) {
    c.GroupS = in.ConsumeRandomLengthString(64);
    c.GroupK = in.ConsumeRandomLengthString(64);
    c.IP = in.ConsumeRandomLengthString(64);
    c.MAC = in.ConsumeRandomLengthString(64);
    c.AttachDomain = in.ConsumeRandomLengthString(64);
    c.Dnsservers = in.ConsumeRandomLengthString(128);
    c.IsSmartcacheEnabled = in.ConsumeIntegralInRange<std::int64_t>(-1, 2);
    c.IsUserDisabledSmartcache = in.ConsumeIntegralInRange<std::int64_t>(-1, 2);
    c.DropAaaa = in.ConsumeIntegralInRange<std::int64_t>(-1, 2);
    c.EnableSslBlockPage = in.ConsumeBool();
    c.BlockpageIPS = takeList(in);
    c.SSLBlockPageIPs = takeList(in);
    c.DontTouchDomains = in.ConsumeRemainingBytesAsString();
    given = c;
  });
  if (auto r = app.writeCorefile(); !r) {
    std::fprintf(stderr, "corefile: write failed: %s\n", r.error().text.c_str());
    std::abort();
  }
  auto text = movralin::platform::readFile(movralin::fuzz::fuzzAppDir() + ".config");
  if (!text) {
    std::fprintf(stderr, "corefile: cannot read the file back: %s\n", text.error().text.c_str());
    std::abort();
  }
  Written w = checkStructure(*text);
  keptAsItIs("group_s", given.GroupS, w.groupS);
  keptAsItIs("group_k", given.GroupK, w.groupK);
  keptAsItIs("ip", given.IP, w.ip);
  keptAsItIs("mac", given.MAC, w.mac);
  keptAsItIs("attach_domain", given.AttachDomain, w.attach);
  return 0;
}
