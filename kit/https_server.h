// A generic HTTP/1.1 server for tests, on loopback, with or without TLS.
// Handlers are registered per method and exact path; every request is
// recorded with its connection number so tests can check the bytes that
// arrived and whether connections were reused. Keep-alive is supported; an
// answer can be delayed, gzip-encoded, or cut off after its header.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "settings.h"

namespace movralin::testkit {

struct RecordedRequest {
  std::string method;
  std::string target;                          // as sent: path and query
  std::string path;                            // target before the first '?'
  std::string query;                           // target after the first '?', undecoded
  bool hasQuery = false;                       // whether the target holds a '?'
  std::map<std::string, std::string> headers;  // lower-cased names; repeats joined with ", "
  std::string body;
  int connectionId = 0;  // 1 for the first connection accepted, 2 for the next, ...

  bool has(const std::string& lowerName) const { return headers.count(lowerName) != 0; }
  // The header's value, empty when absent.
  std::string header(const std::string& lowerName) const;
};

struct Answer {
  int status = 200;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  Duration delay{0};      // wait before anything of the answer is sent
  bool gzip = false;      // gzip the body when the request's Accept-Encoding offers gzip
  Duration bodyDelay{0};  // wait between sending the header and the body
  bool dropBody = false;  // send the header, then close the connection without the body
  bool close = false;     // close the connection after this answer
  // Send the header (with the whole body's length) and this many bytes of the
  // body, then close the connection.
  std::optional<std::size_t> cutBodyAfter;
};

// An answer with a status and a body.
Answer answer(int status, std::string body);

using Handler = std::function<Answer(const RecordedRequest&)>;

struct HttpsServerOptions {
  bool tls = true;
  std::string address = "127.0.0.1";
  unsigned short port = 0;  // 0: any free port
  // Server certificate and key (PEM files); both empty: the shared loopback
  // certificate of the test CA.
  std::string certFile;
  std::string keyFile;
  std::string caFile;  // what caFile() reports; empty with the shared certificate: the test CA
  int threads = 4;
};

class HttpsServer {
 public:
  // Listens on 127.0.0.1 at a free port, with TLS by the shared test CA
  // when `tls`, plain HTTP otherwise. Throws when it cannot listen.
  explicit HttpsServer(bool tls = true);
  explicit HttpsServer(HttpsServerOptions options);
  ~HttpsServer();
  HttpsServer(const HttpsServer&) = delete;
  HttpsServer& operator=(const HttpsServer&) = delete;

  unsigned short port() const;
  // "https://127.0.0.1:PORT" or "http://127.0.0.1:PORT".
  std::string baseUrl() const;
  // The CA file that verifies this server's certificate (empty without TLS).
  const std::string& caFile() const;

  // Answers `method` requests for exactly `path` (no query) with `handler`,
  // replacing an earlier handler of the same pair. Other requests get 404.
  // Handlers run on the server's threads, possibly several at once.
  void on(const std::string& method, const std::string& path, Handler handler);

  // Every request received so far, in order of arrival.
  std::vector<RecordedRequest> requests() const;
  void clearRequests();
  // Connections accepted so far.
  size_t connectionCount() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace movralin::testkit
