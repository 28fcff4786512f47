// The HTTPS transport shared by the portal client and the self-update: one
// request in, the status and the body (or a stream of it) out. Requests may
// run concurrently from several threads; connections and TLS sessions are
// kept and reused between requests.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"
#include "settings.h"

namespace movralin::api {

struct TransportOptions {
  Duration timeout;        // the whole exchange: connection, TLS, redirects and body
  std::string caFile;      // empty: the system's trust store
  long maxRedirects = 10;  // redirects are followed to https addresses only
  bool offerGzip = true;   // offer gzip ("Accept-Encoding: gzip"), decode what comes back
  // Largest reply body kept by perform() after decoding; a longer one fails
  // the request with "reply body larger than <n> bytes". 0: no bound.
  std::size_t maxBody = 0;
  bool direct = false;  // never through a proxy named by the environment (http_proxy, ...)
};

// The User-Agent of every request: "Movralin-Agent/<version>".
std::string userAgent();

struct HttpRequest {
  std::string method;  // "GET", "POST", ...
  std::string url;
  std::string body;
  bool sendBody = false;  // send `body` with its length (an empty body too)
  std::vector<std::pair<std::string, std::string>> headers;
};

struct HttpReply {
  int status = -1;                  // -1: no response
  std::optional<std::string> body;  // set on success only (never by the streaming form)
  std::optional<Error> error;       // the HTTP library's own error text
  bool noConnection = false;        // failed because no connection could be made (refused, unreachable)
};

class Transport {
 public:
  explicit Transport(TransportOptions opts);
  ~Transport();
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  // Sends the request and reads the whole reply. Any status is a success;
  // a failure that comes with a response (too many redirects, a redirect
  // that may not be followed, a body that broke off) keeps that response's
  // status; one where no response came back (a redirect to a closed port
  // included) has status -1.
  HttpReply perform(const HttpRequest& req);
  // Streams the body to `sink` instead of keeping it (downloads); sink
  // returns false to abort, which makes the request fail.
  HttpReply perform(const HttpRequest& req, const std::function<bool(std::string_view chunk)>& sink);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace movralin::api
