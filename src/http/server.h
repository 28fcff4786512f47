// A small HTTP/1.1 server framework for the local control API: an IPv4
// listener with keep-alive connections, a middleware chain, route groups, a
// compression and a CORS stage, and an error handler.
//
// Bounds against misbehaving clients (Config): at most maxConnections
// connections (and never more than a quarter of the descriptor limit); when
// the cap is reached, the connection that waited longest without running a
// handler is closed to make room (idle keep-alive connections first). A
// request header must arrive whole within headerTimeout of the connection's
// start or of the request's first byte, else the connection is closed. Bytes
// read ahead of the parser are bounded (readBufferLimit), so are chunk
// extensions (chunkExtensionLimit), and request bodies buffered across all
// connections share one budget (bodyBudget): a request that does not fit is
// answered 503 and its connection closed. Idle keep-alive connections have
// no time-out of their own.
//
// Threads: connections are served by a small pool of I/O threads with
// asynchronous I/O, each connection by one of them. A request that reaches a
// handler runs its middleware chain and handler on a worker thread, so a
// handler may block for a long time without holding up other connections
// (a request that finds every worker busy gets a new one after
// workerStartDelay). A request that reaches no handler (an OPTIONS answered
// by the CORS stage, a routing error, an unknown method, a request that
// cannot be read) is answered on its I/O thread: middlewares and the error
// handler must therefore never block.
//
// Pipeline of one request: the middlewares in the order of use(), then the
// router. An error returned anywhere in the chain goes to Config::errorHandler;
// when that returns an error too (or there is none), the answer becomes 500
// "Internal Server Error" (text/plain), keeping the headers already set.
// Requests that cannot be read never reach the chain: the error handler is
// called with the reason, the answer is 500 with "Connection: close", and the
// connection is closed. A method outside the nine of HTTP/1.1 and PATCH is
// answered 400 "Invalid http method" without reaching anything.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/version.h"

namespace movralin::http {

// Limits of the framework's defaults.
inline constexpr std::size_t kDefaultBodyLimit = 4 * 1024 * 1024;
inline constexpr std::size_t kDefaultHeaderLimit = 4096;

// One request and its answer. Request values are copies: they stay valid
// after the request has been answered.
class Context {
 public:
  using Headers = std::vector<std::pair<std::string, std::string>>;

  // `target` is the request target as sent ("/api/status?x=1").
  Context(std::string method, std::string target, Headers headers, std::string body);

  // The request.
  std::string_view method() const { return method_; }  // as sent ("GET")
  std::string_view path() const;  // target without the query (and scheme and authority), as spelled
  std::string_view target() const { return target_; }
  std::string_view header(std::string_view name) const;  // first field of that name, any case; "" when absent
  const Headers& headers() const { return headers_; }
  const std::string& body() const { return body_; }

  // The answer: status 200, no headers and an empty body until set.
  void status(int code) { status_ = code; }
  int statusCode() const { return status_; }
  void set(std::string_view name, std::string_view value);  // replaces every field of that name
  void remove(std::string_view name);
  std::string_view responseHeader(std::string_view name) const;  // "" when absent
  const Headers& responseHeaders() const { return responseHeaders_; }
  void send(std::string body) { responseBody_ = std::move(body); }  // status stays
  void sendJSON(std::string json);                                  // body + Content-Type "application/json"
  const std::string& responseBody() const { return responseBody_; }

 private:
  std::string method_;
  std::string target_;
  Headers headers_;
  std::string body_;
  int status_ = 200;
  Headers responseHeaders_;
  std::string responseBody_;
};

using Handler = std::function<Result<void>(Context&)>;
using Next = std::function<Result<void>()>;
using Middleware = std::function<Result<void>(Context&, const Next&)>;
using ErrorHandler = std::function<Result<void>(Context&, const Error&)>;

// The error a handler returns for a request it cannot accept; its text is
// "Bad Request".
Error badRequest();

namespace detail {
class Router;
}

// Routes under a common prefix. Matching ignores letter case and trailing
// slashes, does not decode percent-escapes and ignores the query string.
// Register every route before Server::listen.
class Group {
 public:
  void get(std::string path, Handler h);  // GET, and HEAD with the same handler (headers only)
  void head(std::string path, Handler h);
  void post(std::string path, Handler h);
  void put(std::string path, Handler h);
  void patch(std::string path, Handler h);
  void del(std::string path, Handler h);  // DELETE
  void options(std::string path, Handler h);
  void add(std::string method, std::string path, Handler h);
  Group group(std::string prefix);  // a group below this one

 private:
  friend class Server;
  Group(detail::Router* router, std::string prefix) : router_(router), prefix_(std::move(prefix)) {}
  detail::Router* router_;
  std::string prefix_;
};

struct Config {
  ErrorHandler errorHandler;  // none: every error becomes the 500 answer
  std::size_t bodyLimit = kDefaultBodyLimit;
  std::size_t headerLimit = kDefaultHeaderLimit;  // request line, fields and the blank line
  std::string name = "Movralin HTTP";             // shown in the start-up banner
  std::string version = kVersion;
  std::FILE* bannerOut = stdout;  // the start-up banner; none when null
  std::FILE* errorOut = stderr;   // one line per request that could not be read; none when null
  int ioThreads = 2;

  std::size_t maxConnections = 256;               // also at most a quarter of the descriptor limit
  std::chrono::milliseconds headerTimeout{5000};  // whole request header, from start or first byte
  std::size_t readBufferLimit = 16 * 1024;        // bytes read ahead of the parser (header block fits)
  std::size_t chunkExtensionLimit = 256;          // longer chunk extensions are refused
  std::size_t bodyBudget = 16 * 1024 * 1024;      // request bodies held across all connections
  std::size_t maxWorkers = 256;  // handler threads; a request that finds none free and no room gets 503
  // A request that finds every worker busy waits this long for one to come
  // free before a new worker starts for it (the first two start at once).
  std::chrono::milliseconds workerStartDelay{2};
};

class Server {
 public:
  explicit Server(Config cfg);
  ~Server();  // shuts down if still serving
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Stages run in the order they were added. A stage must not block: for a
  // request that reaches no handler it runs on an I/O thread.
  void use(Middleware m);
  Group group(std::string prefix);

  // Binds "host:port" (an IPv4 address; an empty host means every interface;
  // port 0 picks a free one), prints the banner and serves in the background.
  // A bind or listen error is given at once.
  Result<void> listen(const std::string& address);
  // The bound port (0 before listen).
  std::uint16_t port() const;
  // Graceful: stops accepting, closes every connection that is not running
  // a handler (idle or part-way through a request) at once, lets the
  // handlers that run finish and answer, then returns.
  Result<void> shutdown();
  // Connections open now, less those already chosen to close to make room
  // (their close may still be on its way); what the cap bounds (tests and
  // benchmarks), and those of them waiting for a request.
  std::size_t connectionCount() const;
  std::size_t idleConnectionCount() const;
  // The connection cap in force once listening (maxConnections, lowered to
  // a quarter of the descriptor limit).
  std::size_t connectionCap() const;

  // Middlewares plus registered routes (a GET registration counts once).
  std::size_t handlerCount() const;

  // Test hook (fuzz targets): serves `bytes` as one client that sends them
  // and then closes its side, through the same parser, limits, error paths
  // and answer framing as a connection, but without a socket: the stages and
  // handlers run in the calling thread. `segment` > 0 hands the parser at
  // most that many bytes per read. Gives the answers in the order they would
  // be written, one element each (an interim "100 Continue" included); after
  // an answer with "Connection: close" nothing more is read. The connection
  // cap, the header time-out, the body budget and the worker pool play no
  // part. Needs no listen().
  std::vector<std::string> serveBytes(std::string_view bytes, std::size_t segment = 0);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The compression stage: Brotli, gzip or deflate by the request's
// Accept-Encoding, for compressible types and bodies of at least 200 bytes.
Middleware compression();
// The CORS stage with the default configuration (any origin, no credentials).
// Every OPTIONS request is a preflight answered 204 here.
Middleware cors();

// The request body as a map of strings: only a JSON media type (a "+json"
// vendor type included) holding a JSON object whose members are all strings;
// a declared gzip, deflate or br content coding is removed first (the decoded
// body may not exceed `decodedLimit`).
Result<std::map<std::string, std::string>> parseStringMap(const Context& c,
                                                          std::size_t decodedLimit = kDefaultBodyLimit);

}  // namespace movralin::http
