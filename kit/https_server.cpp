/*
 * Runs an asio io_context on a pool of threads, where an accept loop spawns one coroutine session
 * per connection, each on its own strand. A session optionally does the TLS handshake, then serve
 * reads requests one at a time. Each request is turned into a RecordedRequest and passed to
 * dispatch, which logs it and finds the handler under the mutex. The handler's Answer then
 * controls the delay, gzip, partial writes and keep-alive. Routes, recorded requests and the
 * connection counter are shared between the test thread and the server threads.
 */
#include "kit/https_server.h"

#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <cctype>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "kit/test_ca.h"

namespace movralin::testkit {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

// Header names are stored lower-cased by record, so the lookup must use a lower-case name.
std::string RecordedRequest::header(const std::string& lowerName) const {
  auto it = headers.find(lowerName);
  return it == headers.end() ? std::string() : it->second;
}

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string gzipText(const std::string& data) {
  z_stream zs{};
  // A windowBits of 15 + 16 makes zlib write a gzip header and trailer instead of a zlib wrapper.
  if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("https server: deflateInit2 failed");
  }
  // With deflateBound plus slack, one Z_FINISH call can produce all of the output.
  std::string out(deflateBound(&zs, data.size()) + 32, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&zs, Z_FINISH);
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) throw std::runtime_error("https server: deflate failed");
  out.resize(zs.total_out);
  return out;
}

bool offersGzip(const RecordedRequest& r) {
  return lower(r.header("accept-encoding")).find("gzip") != std::string::npos;
}

asio::awaitable<void> pause(Duration d) {
  // A zero or negative duration returns at once without creating a timer.
  if (d.count() <= 0) co_return;
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  error_code ec;
  // The error is captured and ignored, so a cancelled wait just ends the pause.
  co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

}  // namespace

struct HttpsServer::Impl {
  HttpsServerOptions opts;
  std::string caFile;
  std::unique_ptr<asio::ssl::context> ssl;

  // Guards routes and recorded. The counter is atomic because the accept loop increments it while
  // tests read it.
  mutable std::mutex mu;
  std::map<std::pair<std::string, std::string>, Handler> routes;
  std::vector<RecordedRequest> recorded;
  std::atomic<size_t> connections{0};

  // Destroyed explicitly, before the members above: pending sessions refer to them.
  std::unique_ptr<asio::io_context> io;
  std::unique_ptr<tcp::acceptor> acceptor;
  std::vector<std::thread> threads;
  unsigned short port = 0;

  // Stopping and joining first means no thread is running session code while the acceptor and the
  // pending coroutine frames are destroyed.
  ~Impl() {
    io->stop();
    for (auto& t : threads) t.join();
    acceptor.reset();
    io.reset();
  }

  // Every request is recorded before the lookup, so requests answered with 404 appear in
  // requests() too.
  Answer dispatch(const RecordedRequest& rec) {
    Handler h;
    {
      std::lock_guard lock(mu);
      recorded.push_back(rec);
      auto it = routes.find({rec.method, rec.path});
      // The handler is copied out and called after the lock is released. Handlers can therefore
      // run at once and may call on() or requests() without deadlocking on the mutex.
      if (it != routes.end()) h = it->second;
    }
    if (!h) {
      Answer notFound;
      notFound.status = 404;
      notFound.body = "404 page not found\n";
      return notFound;
    }
    return h(rec);
  }

  // The target is split at the first '?', so "/a?b?c" gives path "/a" and query "b?c". A repeated
  // header is joined, e.g. "1" and "2" become "1, 2".
  static RecordedRequest record(const http::request<http::string_body>& req, int connId) {
    RecordedRequest rec;
    rec.method = std::string(req.method_string());
    rec.target = std::string(req.target());
    size_t q = rec.target.find('?');
    rec.path = rec.target.substr(0, q);
    if (q != std::string::npos) {
      rec.hasQuery = true;
      rec.query = rec.target.substr(q + 1);
    }
    for (const auto& f : req) {
      std::string name = lower(f.name_string());
      auto [it, fresh] = rec.headers.emplace(name, std::string(f.value()));
      if (!fresh) it->second += ", " + std::string(f.value());
    }
    rec.body = req.body();
    rec.connectionId = connId;
    return rec;
  }

  template <class Stream>
  asio::awaitable<void> serve(Stream& stream, int connId) {
    // The buffer outlives each parser, so bytes of a pipelined next request that were read early
    // are not lost.
    beast::flat_buffer buf;
    for (;;) {
      // A request_parser handles one message only, so a fresh one is made for each request.
      // Headers are limited to 64 KiB and bodies to 256 MiB.
      http::request_parser<http::string_body> parser;
      parser.header_limit(64 * 1024);
      parser.body_limit(256 * 1024 * 1024);
      error_code ec;
      co_await http::async_read(stream, buf, parser, asio::redirect_error(asio::use_awaitable, ec));
      // Any read error, including the peer closing, ends the session without a reply.
      if (ec) co_return;
      const auto& req = parser.get();
      RecordedRequest rec = record(req, connId);
      Answer a = dispatch(rec);
      // The handler has already run when the delay starts, so the request is recorded at once and
      // only the reply waits.
      co_await pause(a.delay);

      http::response<http::string_body> res;
      res.version(req.version());
      res.result(static_cast<unsigned>(a.status));
      for (const auto& [name, value] : a.headers) res.insert(name, value);
      // Responses with 1xx, 204 and 304 status codes carry no body by HTTP rules, so the answer's
      // body is left out.
      bool noBody = (a.status >= 100 && a.status < 200) || a.status == 204 || a.status == 304;
      if (!noBody) {
        if (a.gzip && offersGzip(rec)) {
          res.body() = gzipText(a.body);
          res.set(http::field::content_encoding, "gzip");
        } else {
          res.body() = a.body;
        }
      }
      res.keep_alive(req.keep_alive() && !a.close);
      // Content-Length is set from the full body here, which is why a cut body still announces its
      // whole length.
      res.prepare_payload();

      if (a.dropBody || a.cutBodyAfter || a.bodyDelay.count() > 0) {
        http::response_serializer<http::string_body> sr{res};
        co_await http::async_write_header(stream, sr, asio::redirect_error(asio::use_awaitable, ec));
        if (ec || a.dropBody) co_return;
        if (a.cutBodyAfter) {
          // For example, a 100-byte body with a cut of 10 sends the header and 10 raw bytes, then
          // ends the session. A cut of 0 still counts as set and sends the header only.
          std::size_t n = std::min(*a.cutBodyAfter, res.body().size());
          co_await asio::async_write(stream, asio::buffer(res.body().data(), n),
                                     asio::redirect_error(asio::use_awaitable, ec));
          co_return;
        }
        co_await pause(a.bodyDelay);
        // The serializer resumes after the header it has already written and sends the body.
        co_await http::async_write(stream, sr, asio::redirect_error(asio::use_awaitable, ec));
      } else {
        co_await http::async_write(stream, res, asio::redirect_error(asio::use_awaitable, ec));
      }
      if (ec || !res.keep_alive()) co_return;
    }
  }

  asio::awaitable<void> session(tcp::socket sock, int connId) {
    // In plain HTTP mode, shutting down the send side after serve signals end of stream before the
    // socket is closed when the coroutine ends.
    if (!ssl) {
      co_await serve(sock, connId);
      error_code ec;
      sock.shutdown(tcp::socket::shutdown_send, ec);
      co_return;
    }
    asio::ssl::stream<tcp::socket> stream(std::move(sock), *ssl);
    error_code ec;
    co_await stream.async_handshake(asio::ssl::stream_base::server, asio::redirect_error(asio::use_awaitable, ec));
    // A failed handshake ends the session without a request being recorded, though the connection
    // was already counted.
    if (ec) co_return;
    co_await serve(stream, connId);
    // Sends the TLS close_notify; its error is ignored.
    co_await stream.async_shutdown(asio::redirect_error(asio::use_awaitable, ec));
  }

  asio::awaitable<void> acceptLoop() {
    for (;;) {
      error_code ec;
      // Each socket gets its own strand, so one session's steps never run concurrently while
      // different sessions spread over the threads.
      tcp::socket sock(asio::make_strand(*io));
      co_await acceptor->async_accept(sock, asio::redirect_error(asio::use_awaitable, ec));
      // operation_aborted comes when the acceptor is closed or the context stops; other accept
      // errors just move on to the next accept.
      if (ec == asio::error::operation_aborted) co_return;
      if (ec) continue;
      // Pre-increment gives 1 to the first connection, matching connectionId.
      int id = static_cast<int>(++connections);
      auto ex = sock.get_executor();
      asio::co_spawn(ex, session(std::move(sock), id), asio::detached);
    }
  }
};

HttpsServer::HttpsServer(bool tls)
    : HttpsServer([tls] {
        HttpsServerOptions o;
        o.tls = tls;
        return o;
      }()) {}

HttpsServer::HttpsServer(HttpsServerOptions options) : impl_(std::make_unique<Impl>()) {
  Impl& m = *impl_;
  m.opts = std::move(options);
  if (m.opts.tls) {
    std::string cert = m.opts.certFile, key = m.opts.keyFile;
    m.caFile = m.opts.caFile;
    // Only when neither a certificate nor a key is given is the shared loopback certificate used.
    // In that case caFile falls back to the test CA unless the caller set one.
    if (cert.empty() && key.empty()) {
      cert = sharedLoopbackCert().certFile;
      key = sharedLoopbackCert().keyFile;
      if (m.caFile.empty()) m.caFile = sharedTestCa().certFile();
    }
    m.ssl = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
    m.ssl->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                       asio::ssl::context::no_sslv3);
    m.ssl->use_certificate_chain_file(cert);
    m.ssl->use_private_key_file(key, asio::ssl::context::pem);
  }
  m.io = std::make_unique<asio::io_context>();
  m.acceptor = std::make_unique<tcp::acceptor>(*m.io);
  // make_address, bind and listen throw on failure, so a bad address or a busy port makes the
  // constructor throw.
  tcp::endpoint ep(asio::ip::make_address(m.opts.address), m.opts.port);
  m.acceptor->open(ep.protocol());
  m.acceptor->set_option(asio::socket_base::reuse_address(true));
  m.acceptor->bind(ep);
  m.acceptor->listen();
  // Reads back the port the system chose when the requested port is 0.
  m.port = m.acceptor->local_endpoint().port();
  asio::co_spawn(*m.io, m.acceptLoop(), asio::detached);
  // The accept loop is queued before the threads start, and at least one thread always runs the
  // context.
  int n = m.opts.threads > 0 ? m.opts.threads : 1;
  for (int i = 0; i < n; ++i) m.threads.emplace_back([io = m.io.get()] { io->run(); });
}

HttpsServer::~HttpsServer() = default;

unsigned short HttpsServer::port() const { return impl_->port; }

std::string HttpsServer::baseUrl() const {
  // Built from the configured address, not from the literal 127.0.0.1.
  return std::string(impl_->ssl ? "https://" : "http://") + impl_->opts.address + ":" + std::to_string(impl_->port);
}

const std::string& HttpsServer::caFile() const { return impl_->caFile; }

void HttpsServer::on(const std::string& method, const std::string& path, Handler handler) {
  std::lock_guard lock(impl_->mu);
  impl_->routes[{method, path}] = std::move(handler);
}

std::vector<RecordedRequest> HttpsServer::requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->recorded;
}

void HttpsServer::clearRequests() {
  std::lock_guard lock(impl_->mu);
  impl_->recorded.clear();
}

size_t HttpsServer::connectionCount() const { return impl_->connections.load(); }

Answer answer(int status, std::string body) {
  Answer a;
  a.status = status;
  a.body = std::move(body);
  return a;
}

}  // namespace movralin::testkit
