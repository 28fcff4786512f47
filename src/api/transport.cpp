#include "api/transport.h"

#include "core/version.h"
#include "net/curl_global.h"

#include <curl/curl.h>

#include <array>
#include <mutex>

namespace movralin::api {
namespace {

// RFC 9110 token characters: what a method may consist of.
bool isToken(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

struct WriteTarget {
  std::string* body = nullptr;
  const std::function<bool(std::string_view)>* sink = nullptr;
  std::size_t maxBody = 0;
  bool overflow = false;
};

size_t onWrite(char* data, size_t size, size_t n, void* userp) {
  auto* t = static_cast<WriteTarget*>(userp);
  size_t len = size * n;
  if (t->sink != nullptr) {
    if (!(*t->sink)(std::string_view(data, len))) return 0;  // aborts with CURLE_WRITE_ERROR
    return len;
  }
  if (t->maxBody > 0 && len > t->maxBody - t->body->size()) {
    t->overflow = true;
    return 0;
  }
  t->body->append(data, len);
  return len;
}

// Complete answer heads (final ones, not 1xx) seen during one request.
struct HeadCount {
  CURL* easy = nullptr;
  long heads = 0;
};

size_t onHeaderLine(char* data, size_t size, size_t n, void* userp) {
  auto* hc = static_cast<HeadCount*>(userp);
  std::string_view line(data, size * n);
  if (line == "\r\n" || line == "\n") {
    long code = 0;
    curl_easy_getinfo(hc->easy, CURLINFO_RESPONSE_CODE, &code);
    if (code >= 200) ++hc->heads;
  }
  return size * n;
}

struct SlistFree {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

}  // namespace

std::string userAgent() { return std::string("Movralin-Agent/") + kVersion; }

struct Transport::Impl {
  TransportOptions opts;
  CURLSH* share = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> shareLocks;

  std::mutex poolMu;
  std::vector<CURL*> idle;  // each keeps its own open connections
  static constexpr size_t kMaxIdle = 8;

  static void lockShare(CURL*, curl_lock_data data, curl_lock_access, void* userp) {
    static_cast<Impl*>(userp)->shareLocks[static_cast<size_t>(data)].lock();
  }
  static void unlockShare(CURL*, curl_lock_data data, void* userp) {
    static_cast<Impl*>(userp)->shareLocks[static_cast<size_t>(data)].unlock();
  }

  CURL* take() {
    {
      std::lock_guard lock(poolMu);
      if (!idle.empty()) {
        CURL* h = idle.back();  // the most recently used: its connection is the likeliest alive
        idle.pop_back();
        return h;
      }
    }
    return curl_easy_init();
  }

  void giveBack(CURL* h) {
    {
      std::lock_guard lock(poolMu);
      if (idle.size() < kMaxIdle) {
        idle.push_back(h);
        return;
      }
    }
    curl_easy_cleanup(h);
  }

  HttpReply run(const HttpRequest& req, const std::function<bool(std::string_view)>* sink) {
    HttpReply reply;
    if (!isToken(req.method)) {
      reply.error = Error{"invalid method \"" + req.method + "\""};
      return reply;
    }
    CURL* h = take();
    if (h == nullptr) {
      reply.error = Error{"cannot make an HTTP request handle"};
      return reply;
    }
    // Options start from the defaults each time; connections and TLS
    // sessions survive the reset.
    curl_easy_reset(h);
    char errbuf[CURL_ERROR_SIZE] = {0};
    std::string body;
    WriteTarget target{&body, sink, opts.maxBody};
    curl_slist* list = nullptr;
    for (const auto& [name, value] : req.headers) {
      std::string line = name + ": " + value;
      curl_slist* next = curl_slist_append(list, line.c_str());
      if (next == nullptr) {
        curl_slist_free_all(list);
        giveBack(h);
        reply.error = Error{"cannot build the request headers"};
        return reply;
      }
      list = next;
    }
    std::unique_ptr<curl_slist, SlistFree> headers(list);

    curl_easy_setopt(h, CURLOPT_SHARE, share);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_URL, req.url.c_str());
    if (req.method == "GET" && !req.sendBody) {
      curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    } else if (req.method == "HEAD" && !req.sendBody) {
      curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    } else {
      if (req.sendBody) {
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, req.body.data());
      }
      if (req.method != "POST" || !req.sendBody) curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    }
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onWrite);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &target);
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(opts.timeout.count()));
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, opts.maxRedirects);
    // A redirect may not take a request (and what it carries) off TLS.
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    if (opts.offerGzip) curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "gzip");
    const std::string agent = userAgent();
    curl_easy_setopt(h, CURLOPT_USERAGENT, agent.c_str());
    HeadCount heads{h, 0};
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeaderLine);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &heads);
    curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    if (opts.direct) curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!opts.caFile.empty()) {
      // The file replaces the system's trust store.
      curl_easy_setopt(h, CURLOPT_CAINFO, opts.caFile.c_str());
      curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
    }

    CURLcode rc = curl_easy_perform(h);
    long code = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
    long redirects = 0;
    curl_easy_getinfo(h, CURLINFO_REDIRECT_COUNT, &redirects);
    // Every redirect followed was a new request: when the last one got no
    // answer head, no response came back and the code is the redirect's. A
    // redirect that the client would not follow (too many, or off https)
    // is the answer that came back.
    bool gaveUp = rc == CURLE_TOO_MANY_REDIRECTS || rc == CURLE_UNSUPPORTED_PROTOCOL;
    if (rc != CURLE_OK && !gaveUp && heads.heads <= redirects) code = 0;
    // Nothing in the handle may point at this frame once it is pooled.
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, nullptr);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, nullptr);
    curl_easy_setopt(h, CURLOPT_USERAGENT, nullptr);
    giveBack(h);

    reply.status = code > 0 ? static_cast<int>(code) : -1;
    if (target.overflow) {
      reply.error = Error{"reply body larger than " + std::to_string(opts.maxBody) + " bytes"};
      return reply;
    }
    if (rc != CURLE_OK) {
      reply.noConnection = rc == CURLE_COULDNT_CONNECT;
      reply.error = Error{errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl_easy_strerror(rc))};
      return reply;
    }
    if (sink == nullptr) reply.body = std::move(body);
    return reply;
  }
};

Transport::Transport(TransportOptions opts) : impl_(std::make_unique<Impl>()) {
  net::initCurl();
  impl_->opts = std::move(opts);
  impl_->share = curl_share_init();
  if (impl_->share != nullptr) {
    curl_share_setopt(impl_->share, CURLSHOPT_LOCKFUNC, &Impl::lockShare);
    curl_share_setopt(impl_->share, CURLSHOPT_UNLOCKFUNC, &Impl::unlockShare);
    curl_share_setopt(impl_->share, CURLSHOPT_USERDATA, impl_.get());
    curl_share_setopt(impl_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    curl_share_setopt(impl_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  }
}

Transport::~Transport() {
  for (CURL* h : impl_->idle) curl_easy_cleanup(h);
  if (impl_->share != nullptr) curl_share_cleanup(impl_->share);
}

HttpReply Transport::perform(const HttpRequest& req) { return impl_->run(req, nullptr); }

HttpReply Transport::perform(const HttpRequest& req, const std::function<bool(std::string_view chunk)>& sink) {
  return impl_->run(req, &sink);
}

}  // namespace movralin::api
