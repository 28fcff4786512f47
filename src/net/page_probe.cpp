#include "net/page_probe.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>

#include <memory>

#include "core/text.h"
#include "net/curl_global.h"
#include "net/dns_client.h"
#include "platform/errors.h"
#include "platform/sockets.h"

namespace movralin::net {
namespace {

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using Url = std::unique_ptr<CURLU, UrlDeleter>;

std::optional<std::string> urlPart(CURLU* u, CURLUPart part, unsigned flags = 0) {
  char* text = nullptr;
  if (curl_url_get(u, part, &text, flags) != CURLUE_OK || !text) return std::nullopt;
  std::string s = text;
  curl_free(text);
  return s;
}

// `location` resolved against `base`.
std::optional<std::string> resolveReference(const std::string& base, const std::string& location) {
  Url u(curl_url());
  if (!u || curl_url_set(u.get(), CURLUPART_URL, base.c_str(), 0) != CURLUE_OK ||
      curl_url_set(u.get(), CURLUPART_URL, location.c_str(), 0) != CURLUE_OK)
    return std::nullopt;
  return urlPart(u.get(), CURLUPART_URL);
}

struct Hop {
  long status = 0;
  std::string location;
};

struct HeaderState {
  CURL* easy = nullptr;
  bool done = false;
  Hop hop;
  int socketErrno = 0;  // a socket that could not be made here
};

curl_socket_t openCurlSocket(void* arg, curlsocktype, curl_sockaddr* a) {
  int fd = platform::openSocket(a->family, a->socktype, a->protocol, &static_cast<HeaderState*>(arg)->socketErrno);
  return fd < 0 ? CURL_SOCKET_BAD : fd;
}

size_t onHeader(char* data, size_t size, size_t n, void* arg) {
  auto* st = static_cast<HeaderState*>(arg);
  std::string_view line(data, size * n);
  if (line.rfind("HTTP/", 0) == 0) {
    st->hop.location.clear();
  } else if (line.size() > 9 && equalFoldAscii(line.substr(0, 9), "location:")) {
    auto v = line.substr(9);
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == '\r' || v.back() == '\n' || v.back() == ' ' || v.back() == '\t'))
      v.remove_suffix(1);
    st->hop.location = std::string(v);
  } else if (line == "\r\n" || line == "\n") {
    long code = 0;
    curl_easy_getinfo(st->easy, CURLINFO_RESPONSE_CODE, &code);
    if (code >= 200) {
      // A final answer's headers are all that is needed: stop here, before any body.
      st->hop.status = code;
      st->done = true;
      return 0;
    }
  }
  return size * n;
}

size_t onBody(char*, size_t, size_t, void*) { return 0; }

struct EasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct ListDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// One request of a redirect chain: its status and Location, or nothing when
// no HTTP answer came (with `*local` set when it could not start here).
std::optional<Hop> fetchHeaders(const std::string& url, const std::string& server, const PageProbeOptions& s,
                                Clock::time_point deadline, LocalFailure* local) {
  auto localFailure = [&](std::string text) -> std::optional<Hop> {
    if (local) *local = Error{"request " + url + ": " + std::move(text), true};
    return std::nullopt;
  };
  Url u(curl_url());
  if (!u) return localFailure("out of memory");
  if (curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return std::nullopt;
  auto scheme = urlPart(u.get(), CURLUPART_SCHEME);
  auto host = urlPart(u.get(), CURLUPART_HOST);
  auto port = urlPart(u.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
  if (!scheme || !host || host->empty() || !port || (*scheme != "http" && *scheme != "https")) return std::nullopt;

  // Host names go through our resolver; curl gets the addresses. An address
  // literal needs no look-up.
  std::unique_ptr<curl_slist, ListDeleter> resolveList;
  in_addr a4;
  bool literal = host->front() == '[' || inet_pton(AF_INET, host->c_str(), &a4) == 1;
  if (!literal) {
    auto addrs = lookup(*host, server, LookupOptions{s.dnsPort, s.dnsTryTimeout, deadline, true});
    if (!addrs && addrs.error().local) return localFailure(addrs.error().text);
    if (!addrs || addrs->empty()) return std::nullopt;
    std::string entry = *host + ":" + *port + ":";
    for (size_t i = 0; i < addrs->size(); ++i) {
      const auto& ad = (*addrs)[i];
      entry += (i ? "," : "") + (ad.find(':') != std::string::npos ? "[" + ad + "]" : ad);
    }
    resolveList.reset(curl_slist_append(nullptr, entry.c_str()));
    if (!resolveList) return localFailure("out of memory");
  }

  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  if (left <= 0) return std::nullopt;

  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  if (!easy) return localFailure("cannot make a request handle");
  CURL* c = easy.get();
  HeaderState st;
  st.easy = c;
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_PROXY, "");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(left));
  if (resolveList) curl_easy_setopt(c, CURLOPT_RESOLVE, resolveList.get());
  if (!s.caFile.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, s.caFile.c_str());
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &st);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(c, CURLOPT_OPENSOCKETFUNCTION, openCurlSocket);
  curl_easy_setopt(c, CURLOPT_OPENSOCKETDATA, &st);
  CURLcode rc = curl_easy_perform(c);  // ends in a write error once the headers are in
  if (!st.done && st.socketErrno != 0)
    return localFailure("cannot open a socket: " + platform::errnoText(st.socketErrno));
  if (!st.done && rc == CURLE_OUT_OF_MEMORY) return localFailure("out of memory");
  if (!st.done) return std::nullopt;
  return st.hop;
}

bool isRedirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace

bool pageAnswers(const std::string& url, const std::string& server, const PageProbeOptions& o, LocalFailure* local) {
  initCurl();
  auto deadline = Clock::now() + o.timeout;
  std::string current = url;
  for (int followed = 0;; ++followed) {
    auto hop = fetchHeaders(current, server, o, deadline, local);
    if (!hop) return false;
    if (!isRedirect(hop->status) || hop->location.empty()) return true;
    if (followed == o.maxRedirects) return false;
    auto next = resolveReference(current, hop->location);
    if (!next) return false;
    current = *next;
  }
}

}  // namespace movralin::net
