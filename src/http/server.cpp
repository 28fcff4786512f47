// The listener, the connections and the worker pool. The only file of the
// framework that sees Boost.Asio and Boost.Beast.
#include "http/server.h"

#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <charconv>
#include <condition_variable>
#include <ctime>
#include <deque>
#include <list>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <unordered_map>

#include "core/text.h"
#include "http/answer.h"
#include "http/pipeline.h"
#include "platform/process.h"
#include "platform/resources.h"
#include "platform/sockets.h"

namespace movralin::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

// Workers that waited this long for a job end; the pool grows again on demand.
constexpr auto kWorkerIdleRetire = std::chrono::seconds(30);
// Pause before accepting again after an accept error (such as too many open files).
constexpr auto kAcceptRetry = std::chrono::milliseconds(100);

// Runs jobs on threads of its own. A job goes to a waiting worker at once;
// when every worker is busy it waits in the queue, and if it is still there
// after `startDelay` a new worker starts for it (grow()). Short jobs are so
// served by the few workers there are, without a thread per request, and a
// blocked handler holds up the others for at most that delay. What a job
// gives back runs once its worker counts as free again (handing the answer
// over): a request that the answer lets the client send next finds that
// worker free.
class WorkerPool {
 public:
  using Clock = std::chrono::steady_clock;
  using Task = std::function<std::function<void()>()>;

  WorkerPool(std::size_t maxThreads, Clock::duration startDelay)
      : maxThreads_(std::max<std::size_t>(1, maxThreads)), startDelay_(startDelay) {}
  ~WorkerPool() { stop(); }

  // Queues the job; true when it waits for a busy worker, so that grow() is
  // due after the start delay. Throws std::system_error when every worker is
  // busy and no new one may start (the thread cap, or the system refused a
  // thread); the job is then dropped.
  bool post(Task job) {
    bool wake = false;
    {
      std::lock_guard lock(mu_);
      reap();
      std::size_t free = freeWorkers();
      bool behind = jobs_.size() + 1 > free;
      if (behind && threads_.size() >= maxThreads_)
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again), "worker cap reached");
      jobs_.push_back({Clock::now(), std::move(job)});
      queued_.store(jobs_.size(), std::memory_order_relaxed);
      // The first workers start at once: nothing else would serve the job.
      if (behind && threads_.size() < kEagerWorkers) {
        start();
        return false;
      }
      if (behind) return true;
      // A worker that looks for work finds the job by itself.
      wake = jobs_.size() > spinning_.load();
    }
    if (wake) cv_.notify_one();
    return false;
  }

  // Starts a worker when the oldest queued job has waited the start delay
  // (one per call, within the cap). Gives the time after which to call
  // again, or nothing when no job waits for a worker.
  std::optional<Clock::duration> grow() {
    std::lock_guard lock(mu_);
    if (stopping_ || jobs_.size() <= freeWorkers()) return std::nullopt;
    Clock::duration waited = Clock::now() - jobs_.front().queued;
    if (waited < startDelay_) return startDelay_ - waited;
    if (threads_.size() < maxThreads_) {
      try {
        start();
      } catch (const std::system_error&) {
        // The system refused a thread: the jobs wait for a busy worker.
      }
    }
    return startDelay_;
  }

  // Runs the queued jobs, then joins every worker.
  void stop() {
    std::list<std::thread> threads;
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
      threads.swap(threads_);
      finished_.clear();
    }
    cv_.notify_all();
    for (auto& t : threads) {
      if (t.joinable()) t.join();
    }
  }

 private:
  using Slot = std::list<std::thread>::iterator;
  struct Job {
    Clock::time_point queued;
    Task run;
  };
  // Workers that start as soon as a job finds every worker busy.
  static constexpr std::size_t kEagerWorkers = 2;

  // Called with mu_ held; the new worker waits for the lock.
  void start() {
    threads_.emplace_back();
    auto self = std::prev(threads_.end());
    try {
      *self = std::thread([this, self] { work(self); });
    } catch (...) {
      threads_.erase(self);
      throw;
    }
  }

  void work(Slot self) {
    std::unique_lock lock(mu_);
    for (;;) {
      if (!jobs_.empty()) {
        auto job = std::move(jobs_.front().run);
        jobs_.pop_front();
        queued_.store(jobs_.size(), std::memory_order_relaxed);
        lock.unlock();
        auto then = job();
        job = nullptr;
        if (then) {
          handingOver_.fetch_add(1);
          then();
          then = nullptr;
          handingOver_.fetch_sub(1);
        }
        // Under a steady load the next job comes within microseconds:
        // looking for it a little while costs less than falling asleep and
        // being woken. One worker at a time does, so many workers that end
        // together (after a shared wait) do not burn the processors; and
        // after looking in vain twice in a row only every 16th job end looks,
        // so bursts of jobs with pauses between them burn nothing either.
        std::size_t spinners = spinning_.load();
        bool worth = spinMisses_.load(std::memory_order_relaxed) < 2 ||
                     jobEnds_.fetch_add(1, std::memory_order_relaxed) % 16 == 0;
        if (worth && spinners < kMaxSpinners && spinning_.compare_exchange_strong(spinners, spinners + 1)) {
          auto until = Clock::now() + kSpin;
          bool found = true;
          for (unsigned i = 1; queued_.load(std::memory_order_relaxed) == 0; ++i) {
            spinPause();
            if (i % 64 == 0 && Clock::now() >= until) {
              found = false;
              break;
            }
          }
          if (found) {
            spinMisses_.store(0, std::memory_order_relaxed);
          } else {
            spinMisses_.fetch_add(1, std::memory_order_relaxed);
          }
          spinning_.fetch_sub(1);
        }
        lock.lock();
        continue;
      }
      if (stopping_) return;
      ++idle_;
      bool woken = cv_.wait_for(lock, kWorkerIdleRetire, [&] { return !jobs_.empty() || stopping_; });
      --idle_;
      if (!woken) {
        finished_.push_back(self);  // joined by the next post()
        return;
      }
    }
  }

  // Workers that will look for the next job without being started; called
  // with mu_ held.
  std::size_t freeWorkers() const { return idle_ + spinning_.load() + handingOver_.load(); }

  // Joins retired workers; called with mu_ held.
  void reap() {
    for (Slot s : finished_) {
      s->join();
      threads_.erase(s);
    }
    finished_.clear();
  }

  static void spinPause() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
  }

  // How long a worker that finished a job looks for the next before sleeping.
  static constexpr auto kSpin = std::chrono::microseconds(50);
  static constexpr std::size_t kMaxSpinners = 1;

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Job> jobs_;
  std::atomic<std::size_t> queued_{0};       // jobs_.size(), read without the lock
  std::atomic<std::size_t> spinning_{0};     // workers looking for a job without the lock
  std::atomic<std::size_t> handingOver_{0};  // workers handing an answer over
  std::atomic<unsigned> spinMisses_{0};      // looks in a row that found no job
  std::atomic<unsigned> jobEnds_{0};
  std::list<std::thread> threads_;
  std::vector<Slot> finished_;
  std::size_t idle_ = 0;
  bool stopping_ = false;
  const std::size_t maxThreads_;
  const Clock::duration startDelay_;
};

Error readError(const beast::error_code& ec) {
  if (ec == bhttp::error::header_limit) return Error{"Request Header Fields Too Large"};
  if (ec == bhttp::error::body_limit) return Error{"Request Entity Too Large"};
  return Error{"malformed request: " + ec.message()};
}

// The peer closed or the socket failed: nothing to answer.
bool connectionGone(const beast::error_code& ec) {
  return ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message || ec == asio::error::eof ||
         ec.category() == asio::error::get_system_category() || ec == asio::error::operation_aborted;
}

// The steps of reading and answering one request that the connections and
// Server::serveBytes share.

using RequestParser = bhttp::request_parser<bhttp::string_body>;
using ChunkHeaderCheck = std::function<void(std::uint64_t, std::string_view, beast::error_code&)>;

constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

// Refuses chunk extensions longer than `limit`.
ChunkHeaderCheck chunkHeaderCheck(std::size_t limit) {
  return [limit](std::uint64_t, std::string_view ext, beast::error_code& ec) {
    if (ext.size() > limit) ec = bhttp::error::bad_chunk_extension;
  };
}

// A parser for the next request, with the server's limits; it keeps a
// reference to `chunkCheck`. Beast's own header limit is not exact: the exact
// check is headerEnd()'s.
void startParser(std::optional<RequestParser>& parser, const Config& cfg, ChunkHeaderCheck& chunkCheck) {
  parser.emplace();
  parser->header_limit(static_cast<std::uint32_t>(cfg.headerLimit * 2 + 1024));
  parser->body_limit(cfg.bodyLimit);
  parser->on_chunk_header(chunkCheck);
}

// How a read of part of a request ended: go on, close without an answer (the
// peer closed or the socket failed), or answer a request that cannot be read
// for `why` (`haveHeader`: its header block was read whole).
struct ReadEnd {
  enum Kind { More, Gone, Unreadable };
  Kind kind = More;
  beast::error_code why;
  bool haveHeader = false;
};

// After reading the header block, `consumed` bytes long.
ReadEnd headerEnd(const beast::error_code& ec, std::size_t consumed, const Config& cfg) {
  if (ec == bhttp::error::header_limit || ec == bhttp::error::body_limit) return {ReadEnd::Unreadable, ec, false};
  if (ec && connectionGone(ec)) return {ReadEnd::Gone, ec, false};
  if (ec) return {ReadEnd::Unreadable, ec, false};
  if (consumed > cfg.headerLimit) return {ReadEnd::Unreadable, bhttp::error::header_limit, true};
  return {};
}

// After reading part of the body.
ReadEnd bodyEnd(const beast::error_code& ec) {
  if (ec == bhttp::error::body_limit) return {ReadEnd::Unreadable, ec, true};
  if (ec && connectionGone(ec)) return {ReadEnd::Gone, ec, false};
  if (ec) return {ReadEnd::Unreadable, ec, true};
  return {};
}

// Whether the client waits for "100 Continue" before it sends the body.
bool wantsContinue(const RequestParser& parser) {
  return !parser.is_done() && equalFoldAscii(parser.get()[bhttp::field::expect], "100-continue");
}

Context::Headers copyHeaders(const bhttp::request<bhttp::string_body>& req) {
  Context::Headers h;
  for (const auto& f : req) h.emplace_back(std::string(f.name_string()), std::string(f.value()));
  return h;
}

// What the answer to a request needs to know of it.
struct Framing {
  bool keepAlive = false;
  unsigned version = 11;
  bool head = false;
};

// The request read whole, as the pipeline gets it.
Context takeRequest(RequestParser& parser, Framing& framing) {
  auto req = parser.release();
  framing.keepAlive = req.keep_alive();
  framing.version = req.version();
  framing.head = req.method() == bhttp::verb::head;
  return Context(std::string(req.method_string()), std::string(req.target()), copyHeaders(req), std::move(req.body()));
}

// A request that cannot be read: its method, target and fields when its
// header block was read whole, else nothing; `version` its HTTP version (1.1
// when unknown).
Context unreadableRequest(const std::optional<RequestParser>& parser, bool haveHeader, unsigned& version) {
  version = 11;
  if (haveHeader && parser && parser->is_header_done()) {
    const auto& req = parser->get();
    version = req.version();
    return Context(std::string(req.method_string()), std::string(req.target()), copyHeaders(req), std::string());
  }
  return Context("", "", {}, "");
}

std::string bannerText(const Config& cfg, const std::string& url, std::size_t handlers) {
  std::vector<std::string> lines = {
      cfg.name + " " + cfg.version,
      url,
      "",
      "handlers: " + std::to_string(handlers) + "   processors: " + std::to_string(std::thread::hardware_concurrency()),
      "prefork: off   pid: " + std::to_string(platform::processId()),
  };
  std::size_t width = 0;
  for (const auto& l : lines) width = std::max(width, l.size());
  std::string rule = "+" + std::string(width + 2, '-') + "+\n";
  std::string out = rule;
  for (const auto& l : lines) out += "| " + l + std::string(width - l.size(), ' ') + " |\n";
  out += rule;
  return out;
}

class Session;

using Clock = std::chrono::steady_clock;

std::int64_t nowTicks() { return Clock::now().time_since_epoch().count(); }

// What an idle connection's read buffer may keep.
constexpr std::size_t kIdleBuffer = 1024;
// What a connection's answer buffer may keep between answers.
constexpr std::size_t kKeptAnswerBuffer = 4096;

// httpDate of now, made once a second per thread.
std::string_view cachedHttpDate() {
  thread_local std::time_t second = -1;
  thread_local std::string text;
  auto now = std::chrono::system_clock::now();
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  if (t != second) {
    text = httpDate(now);
    second = t;
  }
  return text;
}

// What a connection is doing, for the connection cap and for shutdown: only
// a Busy connection (its request is with a handler or its answer is being
// written) is never cut.
enum class Phase : int { Idle, Reading, Busy };

// Request bodies held across all connections.
class BodyBudget {
 public:
  explicit BodyBudget(std::size_t limit) : limit_(limit) {}
  bool take(std::size_t n) {
    std::size_t cur = used_.load();
    do {
      if (n > limit_ || cur > limit_ - n) return false;
    } while (!used_.compare_exchange_weak(cur, cur + n));
    return true;
  }
  void give(std::size_t n) { used_.fetch_sub(n); }

 private:
  const std::size_t limit_;
  std::atomic<std::size_t> used_{0};
};

std::vector<std::unique_ptr<asio::io_context>> makeContexts(int n) {
  std::vector<std::unique_ptr<asio::io_context>> out;
  for (int i = 0; i < std::max(1, n); ++i) out.push_back(std::make_unique<asio::io_context>(1));
  return out;
}

// The server's state, reachable from the connections.
struct Core {
  explicit Core(Config c) : cfg(std::move(c)), workers(cfg.maxWorkers, cfg.workerStartDelay), bodies(cfg.bodyBudget) {
    pipeline.errorHandler = cfg.errorHandler;
  }

  void accept();
  // Whether a new connection may stay: under the cap, or room was made by
  // closing the connection that waited longest without a handler.
  bool admit();
  void add(Session* s, const std::shared_ptr<Session>& sp);
  void remove(Session* s);
  void evictionEnded();
  void errorLine(const std::string& peer, const Error& err) const;
  // Hands `job` to the worker pool (throws as WorkerPool::post does) and
  // makes sure a job that waits for a busy worker gets one in time.
  void toWorkers(WorkerPool::Task job);
  void growWorkersAfter(WorkerPool::Clock::duration d);

  Config cfg;
  detail::Pipeline pipeline;
  WorkerPool workers;
  BodyBudget bodies;
  std::size_t cap = 1;

  std::mutex mu;  // guards the fields below
  std::condition_variable cv;
  std::unordered_map<Session*, std::weak_ptr<Session>> sessions;
  std::size_t evicting = 0;  // sessions told to close to make room
  bool acceptorClosed = false;
  bool listening = false;
  bool stopped = false;
  std::atomic<bool> stopping{false};
  std::atomic<std::uint16_t> port{0};

  // One I/O context per I/O thread, each run by that thread alone: the steps
  // of one connection never run in parallel and need no strand, and the
  // threads share no queue. The first also runs the acceptor.
  std::vector<std::unique_ptr<asio::io_context>> iocs = makeContexts(cfg.ioThreads);
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::size_t nextIoc = 0;  // only on the acceptor's thread
  tcp::acceptor acceptor{*iocs.front()};
  asio::steady_timer acceptTimer{*iocs.front()};
  asio::steady_timer growTimer{*iocs.front()};  // only on the acceptor's thread
  std::atomic<bool> growArmed{false};
  std::vector<std::thread> ioThreads;
};

// One connection. Every step runs on the connection's I/O thread, so does
// the pipeline of a request that reaches no handler; a request for a handler
// runs its pipeline on a worker.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket s, Core& srv)
      : socket_(std::move(s)),
        fd_(socket_.native_handle()),
        srv_(srv),
        buffer_(srv.cfg.readBufferLimit),
        headerTimer_(socket_.get_executor()),
        chunkHeader_(chunkHeaderCheck(srv.cfg.chunkExtensionLimit)) {
    beast::error_code ec;
    auto ep = socket_.remote_endpoint(ec);
    if (!ec) peer_ = ep.address().to_string() + ":" + std::to_string(ep.port());
  }
  ~Session() {
    if (reserved_ > 0) srv_.bodies.give(reserved_);
    srv_.remove(this);
  }

  void start() {
    asio::dispatch(socket_.get_executor(), [self = shared_from_this()] {
      self->armHeaderTimer();  // the first request's header is due from the start
      self->waitRequest();
    });
  }

  tcp::socket::executor_type executor() { return socket_.get_executor(); }

  Phase phase() const { return phase_.load(); }
  // The phase, an idle connection with a request waiting unread counting
  // as Reading.
  Phase effectivePhase() const {
    Phase p = phase_.load();
    return p == Phase::Idle && requestWaiting_.load() ? Phase::Reading : p;
  }
  // Marks an idle connection whose request bytes wait in the socket; true
  // when there are some. Safe from any thread: it asks the system only.
  bool noteRequestWaiting() {
    if (platform::bytesWaiting(fd_) <= 0) return false;
    requestWaiting_ = true;
    return true;
  }
  std::int64_t since() const { return since_.load(); }
  // Marks the connection as chosen to make room; false when it already was.
  bool markEvicting() { return !evicting_.exchange(true); }
  bool evicting() const { return evicting_.load(); }

  // Shutdown and the connection cap: closes the connection unless a handler
  // has its request.
  void closeUnlessBusy() {
    if (phase() != Phase::Busy) return close();
    if (evicting_.exchange(false)) srv_.evictionEnded();  // it got busy meanwhile: it stays
  }

 private:
  void setPhase(Phase p) {
    requestWaiting_ = false;
    phase_ = p;
    since_ = nowTicks();
  }

  // The header time-out. The timer is not moved or cancelled for each
  // request (each would cost system calls): when it fires it looks at the
  // deadline in force and waits on if the header is due later, or stops
  // when none is due.
  void armHeaderTimer() {
    headerPending_ = true;
    headerDeadline_ = Clock::now() + srv_.cfg.headerTimeout;
    if (!headerTimerRunning_) waitHeaderTimer();
  }

  void waitHeaderTimer() {
    headerTimerRunning_ = true;
    headerTimer_.expires_at(headerDeadline_);
    headerTimer_.async_wait([self = shared_from_this()](beast::error_code ec) {
      self->headerTimerRunning_ = false;
      if (ec || !self->headerPending_) return;
      if (Clock::now() < self->headerDeadline_) return self->waitHeaderTimer();
      self->srv_.errorLine(self->peer_, Error{"request header not received in time"});
      self->close();
    });
  }

  void headerArrived() { headerPending_ = false; }

  // Between requests: wait (without a thread) until the next request
  // begins. A read rather than a wait for readiness: the reactor knows from
  // the last read whether the socket is drained, so a read costs no system
  // call until data comes, where each readiness wait would re-arm the
  // descriptor. An idle connection keeps a small read buffer only.
  void waitRequest() {
    if (srv_.stopping) return close();
    if (buffer_.size() > 0) return readHeader();
    setPhase(Phase::Idle);
    if (buffer_.capacity() > kIdleBuffer) buffer_.shrink_to_fit();
    socket_.async_read_some(buffer_.prepare(std::min(kIdleBuffer, buffer_.max_size())),
                            [self = shared_from_this()](beast::error_code ec, std::size_t n) {
                              if (ec || self->srv_.stopping) return self->close();
                              self->buffer_.commit(n);
                              self->readHeader();
                            });
  }

  void readHeader() {
    setPhase(Phase::Reading);
    if (!headerPending_) armHeaderTimer();
    startParser(parser_, srv_.cfg, chunkHeader_);
    bhttp::async_read_header(
        socket_, buffer_, *parser_,
        [self = shared_from_this()](beast::error_code ec, std::size_t n) { self->onHeader(ec, n); });
  }

  void onHeader(beast::error_code ec, std::size_t consumed) {
    headerArrived();
    ReadEnd end = headerEnd(ec, consumed, srv_.cfg);
    if (end.kind == ReadEnd::Gone) return close();
    if (end.kind == ReadEnd::Unreadable) return unreadable(readError(end.why), end.haveHeader);

    // A declared length is held in full as the body arrives: it must fit
    // the budget before any of it is read.
    if (!parser_->is_done() && parser_->content_length() && !reserve(*parser_->content_length())) return overloaded();
    if (wantsContinue(*parser_)) {
      asio::async_write(socket_, asio::buffer(kContinue.data(), kContinue.size()),
                        [self = shared_from_this()](beast::error_code ec, std::size_t) {
                          if (ec) return self->close();
                          self->readBody();
                        });
      return;
    }
    readBody();
  }

  // Takes `total` bytes of the body budget for this request (what it holds
  // already counts).
  bool reserve(std::size_t total) {
    if (total <= reserved_) return true;
    if (!srv_.bodies.take(total - reserved_)) return false;
    reserved_ = total;
    return true;
  }

  void release() {
    if (reserved_ > 0) srv_.bodies.give(reserved_);
    reserved_ = 0;
  }

  void readBody() {
    if (parser_->is_done()) return onRequest();
    bhttp::async_read_some(socket_, buffer_, *parser_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec && ec != bhttp::error::body_limit && self->srv_.stopping) return self->close();
      ReadEnd end = bodyEnd(ec);
      if (end.kind == ReadEnd::Gone) return self->close();
      if (end.kind == ReadEnd::Unreadable) return self->unreadable(readError(end.why), end.haveHeader);
      // A body of unknown length counts by what it holds.
      if (!self->reserve(self->parser_->get().body().capacity())) return self->overloaded();
      self->readBody();
    });
  }

  // Runs `job` on a worker; false when no worker could be started.
  bool toWorker(WorkerPool::Task job) {
    try {
      srv_.toWorkers(std::move(job));
      return true;
    } catch (const std::exception& e) {
      srv_.errorLine(peer_, Error{std::string("cannot start a worker: ") + e.what()});
      return false;
    }
  }

  void onRequest() {
    setPhase(Phase::Busy);
    Framing f;
    Context c = takeRequest(*parser_, f);
    parser_.reset();
    const bool keepAlive = f.keepAlive, head = f.head;
    const unsigned version = f.version;
    if (!srv_.pipeline.reachesHandler(c)) {
      // The stages and the error path only, which never block: answered here.
      srv_.pipeline.run(c);
      return write(c, keepAlive, version, head);
    }
    auto ctx = std::make_shared<Context>(std::move(c));
    bool posted = toWorker([self = shared_from_this(), ctx, keepAlive, version, head]() -> std::function<void()> {
      self->srv_.pipeline.run(*ctx);
      return [self, ctx, keepAlive, version, head] {
        asio::post(self->socket_.get_executor(),
                   [self, ctx, keepAlive, version, head] { self->write(*ctx, keepAlive, version, head); });
      };
    });
    if (!posted) unavailable(version);
  }

  // A request that cannot be read: the error handler hears of it, the client
  // gets the fixed 500 answer, and the connection ends.
  void unreadable(Error err, bool haveHeader) {
    setPhase(Phase::Busy);
    srv_.errorLine(peer_, err);
    unsigned version = 11;
    Context c = unreadableRequest(parser_, haveHeader, version);
    parser_.reset();
    release();
    // Only the error handler runs, which must not block: answered here.
    write(srv_.pipeline.runUnreadable(c, err), false, version, false);
  }

  // The request's body does not fit the budget of all connections.
  void overloaded() {
    srv_.errorLine(peer_, Error{"request bodies over budget"});
    unsigned version = parser_ ? parser_->get().version() : 11;
    parser_.reset();
    release();
    unavailable(version);
  }

  // 503, then the connection ends.
  void unavailable(unsigned version) {
    setPhase(Phase::Busy);
    Context c("", "", {}, "");
    c.status(503);
    c.set("Content-Type", kTextPlain);
    c.send("Service Unavailable");
    write(c, false, version, false);
  }

  void write(const Context& c, bool keepAlive, unsigned version, bool head) {
    release();  // the request's body has been handed over
    keepAlive = keepAlive && !srv_.stopping;
    try {
      serialiseAnswer(out_, c, keepAlive, version, head, cachedHttpDate());
    } catch (const std::exception& e) {
      srv_.errorLine(peer_, Error{std::string("cannot build the answer: ") + e.what()});
      return close();
    }
    asio::async_write(socket_, asio::buffer(out_),
                      [self = shared_from_this(), keepAlive](beast::error_code ec, std::size_t) {
                        if (self->out_.capacity() > kKeptAnswerBuffer) std::string().swap(self->out_);
                        if (ec) return self->close();
                        if (!keepAlive) return self->lingerClose();
                        self->waitRequest();
                      });
  }

  // Ends the connection after a final answer. The client may still be
  // sending (a body over the limit): reading on until it closes keeps an
  // early close from resetting the connection before the answer is read.
  // A lingering connection counts as idle.
  void lingerClose() {
    setPhase(Phase::Idle);
    beast::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_send, ignored);
    if (srv_.stopping) return close();
    lingered_ = 0;
    drainBuf_.resize(8192);
    drain();
  }

  void drain() {
    socket_.async_read_some(asio::buffer(drainBuf_), [self = shared_from_this()](beast::error_code ec, std::size_t n) {
      self->lingered_ += n;
      if (ec || self->srv_.stopping || self->lingered_ > self->srv_.cfg.bodyLimit) return self->close();
      self->drain();
    });
  }

  void close() {
    headerPending_ = false;
    headerTimer_.cancel();
    beast::error_code ignored;
    socket_.close(ignored);
  }

  tcp::socket socket_;
  const int fd_;  // the socket's descriptor, for noteRequestWaiting() from other threads
  Core& srv_;
  beast::flat_buffer buffer_;
  asio::steady_timer headerTimer_;
  bool headerPending_ = false;
  bool headerTimerRunning_ = false;
  Clock::time_point headerDeadline_;
  ChunkHeaderCheck chunkHeader_;
  std::optional<RequestParser> parser_;
  std::size_t reserved_ = 0;  // body budget held by the current request
  std::string peer_;
  std::atomic<Phase> phase_{Phase::Idle};
  std::atomic<std::int64_t> since_{nowTicks()};
  std::atomic<bool> evicting_{false};
  std::atomic<bool> requestWaiting_{false};
  std::string out_;             // the answer being written
  std::vector<char> drainBuf_;  // only while lingering
  std::size_t lingered_ = 0;
};

void Core::add(Session* s, const std::shared_ptr<Session>& sp) {
  std::lock_guard lock(mu);
  sessions.emplace(s, sp);
}

void Core::remove(Session* s) {
  std::lock_guard lock(mu);
  if (s->evicting() && evicting > 0) --evicting;
  sessions.erase(s);
  if (sessions.empty()) cv.notify_all();
}

void Core::evictionEnded() {
  std::lock_guard lock(mu);
  if (evicting > 0) --evicting;
}

bool Core::admit() {
  std::shared_ptr<Session> victim;
  {
    std::lock_guard lock(mu);
    if (sessions.size() - evicting < cap) return true;
    // Sessions are alive while they are in the map (they leave it from
    // their destructor, under this lock): reading them here is safe.
    // An idle connection whose request has arrived but is not read yet (its
    // I/O thread is behind) counts as part-way through a request: a client
    // that sent a request is not cut for one that sends nothing. Looked at
    // only for the chosen one, a few times at most.
    Session* best = nullptr;
    for (int look = 0; look < 8; ++look) {
      best = nullptr;
      Phase bestPhase = Phase::Idle;
      for (const auto& [raw, weak] : sessions) {
        Phase p = raw->effectivePhase();
        if (p == Phase::Busy || raw->evicting()) continue;
        // Idle connections go before those part-way through a request;
        // within each, the one that has waited longest.
        if (best == nullptr || (p == Phase::Idle && bestPhase != Phase::Idle) ||
            (p == bestPhase && raw->since() < best->since())) {
          best = raw;
          bestPhase = p;
        }
      }
      if (best == nullptr || bestPhase != Phase::Idle || !best->noteRequestWaiting()) break;
    }
    if (best == nullptr) return false;
    victim = sessions[best].lock();
    if (!victim || !victim->markEvicting()) return false;
    ++evicting;
  }
  asio::post(victim->executor(), [victim] { victim->closeUnlessBusy(); });
  return true;
}

void Core::errorLine(const std::string& peer, const Error& err) const {
  if (!cfg.errorOut) return;
  std::string line =
      "http: cannot read request from " + (peer.empty() ? std::string("?") : peer) + ": " + err.text + "\n";
  std::fwrite(line.data(), 1, line.size(), cfg.errorOut);
  std::fflush(cfg.errorOut);
}

void Core::toWorkers(WorkerPool::Task job) {
  if (workers.post(std::move(job)) && !growArmed.exchange(true)) {
    asio::post(*iocs.front(), [this] { growWorkersAfter(cfg.workerStartDelay); });
  }
}

// Runs on the acceptor's thread while jobs wait for a worker.
void Core::growWorkersAfter(WorkerPool::Clock::duration d) {
  growTimer.expires_after(d);
  growTimer.async_wait([this](beast::error_code ec) {
    if (ec || stopping) {
      growArmed = false;
      return;
    }
    if (auto again = workers.grow()) return growWorkersAfter(*again);
    growArmed = false;
    // A job queued after grow() looked and before the flag fell found the
    // timer still armed: look once more.
    if (workers.grow() && !growArmed.exchange(true)) growWorkersAfter(cfg.workerStartDelay);
  });
}

void Core::accept() {
  auto& ioc = *iocs[nextIoc];
  nextIoc = (nextIoc + 1) % iocs.size();
  acceptor.async_accept(ioc.get_executor(), [this](beast::error_code ec, tcp::socket s) {
    if (ec == asio::error::operation_aborted || !acceptor.is_open() || stopping) return;
    if (ec) {
      errorLine("", Error{"accept failed: " + ec.message()});
      acceptTimer.expires_after(kAcceptRetry);
      acceptTimer.async_wait([this](beast::error_code tec) {
        if (!tec && !stopping) accept();
      });
      return;
    }
    if (!admit()) {
      // Every connection is running a handler: this one cannot be served.
      errorLine("", Error{"too many connections"});
      beast::error_code ignored;
      s.close(ignored);
      return accept();
    }
    beast::error_code ignored;
    s.set_option(tcp::no_delay(true), ignored);
    auto session = std::make_shared<Session>(std::move(s), *this);
    add(session.get(), session);
    session->start();
    accept();
  });
}

}  // namespace

struct Server::Impl : Core {
  using Core::Core;
};

Server::Server(Config cfg) : impl_(std::make_unique<Impl>(std::move(cfg))) {}

Server::~Server() { (void)shutdown(); }

void Server::use(Middleware m) { impl_->pipeline.middlewares.push_back(std::move(m)); }

Group Server::group(std::string prefix) { return Group(&impl_->pipeline.router, std::move(prefix)); }

std::size_t Server::handlerCount() const { return impl_->pipeline.middlewares.size() + impl_->pipeline.router.count(); }

std::uint16_t Server::port() const { return impl_->port; }

std::size_t Server::connectionCount() const {
  std::lock_guard lock(impl_->mu);
  return impl_->sessions.size() - impl_->evicting;
}

std::size_t Server::idleConnectionCount() const {
  std::lock_guard lock(impl_->mu);
  std::size_t n = 0;
  for (const auto& [raw, weak] : impl_->sessions) n += raw->phase() == Phase::Idle && !raw->evicting() ? 1 : 0;
  return n;
}

std::size_t Server::connectionCap() const { return impl_->cap; }

Result<void> Server::listen(const std::string& address) {
  auto& d = *impl_;
  {
    std::lock_guard lock(d.mu);
    if (d.listening || d.stopped) return fail("server already started");
  }
  auto colon = address.rfind(':');
  if (colon == std::string::npos) return fail("invalid listen address: " + address);
  std::string host = address.substr(0, colon);
  std::string portText = address.substr(colon + 1);
  unsigned long port = 0;
  bool portOk = !portText.empty() && portText.size() <= 5 &&
                portText.find_first_not_of("0123456789") == std::string::npos && (port = std::stoul(portText)) <= 65535;
  if (!portOk) return fail("invalid listen address: " + address);
  beast::error_code ec;
  auto ip = host.empty() ? asio::ip::address_v4::any() : asio::ip::make_address_v4(host, ec);
  if (ec) return fail("invalid listen address: " + address);

  tcp::endpoint ep(ip, static_cast<std::uint16_t>(port));
  auto failed = [&](const char* what) {
    beast::error_code ignored;
    d.acceptor.close(ignored);
    return fail("cannot listen on " + address + ": " + what + ": " + ec.message());
  };
  if (d.acceptor.open(tcp::v4(), ec)) return failed("socket");
  if (d.acceptor.set_option(asio::socket_base::reuse_address(true), ec)) return failed("setsockopt");
  if (d.acceptor.bind(ep, ec)) return failed("bind");
  if (d.acceptor.listen(asio::socket_base::max_listen_connections, ec)) return failed("listen");
  d.port = d.acceptor.local_endpoint(ec).port();
  // Room for the descriptors that the rest of the process needs.
  d.cap = std::max<std::size_t>(1, d.cfg.maxConnections);
  if (std::size_t fds = platform::descriptorLimit(); fds > 0)
    d.cap = std::max<std::size_t>(1, std::min(d.cap, fds / 4));

  {
    std::lock_guard lock(d.mu);
    d.listening = true;
  }
  for (auto& ioc : d.iocs) d.work.emplace_back(ioc->get_executor());
  asio::post(*d.iocs.front(), [&d] { d.accept(); });
  for (auto& ioc : d.iocs) d.ioThreads.emplace_back([ctx = ioc.get()] { ctx->run(); });

  if (d.cfg.bannerOut) {
    std::string text = bannerText(d.cfg, "http://" + ip.to_string() + ":" + std::to_string(d.port), handlerCount());
    std::fwrite(text.data(), 1, text.size(), d.cfg.bannerOut);
    std::fflush(d.cfg.bannerOut);
  }
  return {};
}

Result<void> Server::shutdown() {
  auto& d = *impl_;
  {
    std::lock_guard lock(d.mu);
    if (!d.listening || d.stopped) return {};
    d.stopped = true;
  }
  d.stopping = true;
  asio::post(*d.iocs.front(), [&d] {
    beast::error_code ignored;
    d.acceptor.close(ignored);
    d.acceptTimer.cancel();
    d.growTimer.cancel();
    std::vector<std::shared_ptr<Session>> live;
    {
      std::lock_guard lock(d.mu);
      for (auto& [raw, weak] : d.sessions) {
        if (auto s = weak.lock()) live.push_back(std::move(s));
      }
      d.acceptorClosed = true;
    }
    d.cv.notify_all();
    // Connections without a running handler close now; busy ones close
    // after their answer.
    for (auto& s : live) asio::post(s->executor(), [s] { s->closeUnlessBusy(); });
  });
  {
    std::unique_lock lock(d.mu);
    d.cv.wait(lock, [&] { return d.acceptorClosed && d.sessions.empty(); });
  }
  d.work.clear();
  for (auto& t : d.ioThreads) t.join();
  d.ioThreads.clear();
  d.workers.stop();
  return {};
}

namespace {

// One client's bytes as a socket gives them: at most `segment` bytes a read
// (all that is left when 0), then the end of the stream.
class ByteStream {
 public:
  ByteStream(std::string_view bytes, std::size_t segment) : rest_(bytes), segment_(segment) {}

  bool atEnd() const { return rest_.empty(); }

  template <class MutableBuffers>
  std::size_t read_some(const MutableBuffers& buffers, beast::error_code& ec) {
    if (rest_.empty()) {
      ec = asio::error::eof;
      return 0;
    }
    std::size_t n = segment_ == 0 ? rest_.size() : std::min(segment_, rest_.size());
    n = asio::buffer_copy(buffers, asio::buffer(rest_.data(), n));
    rest_.remove_prefix(n);
    ec = {};
    return n;
  }

  template <class MutableBuffers>
  std::size_t read_some(const MutableBuffers& buffers) {
    beast::error_code ec;
    std::size_t n = read_some(buffers, ec);
    if (ec) throw beast::system_error(ec);
    return n;
  }

 private:
  std::string_view rest_;
  std::size_t segment_;
};

}  // namespace

std::vector<std::string> Server::serveBytes(std::string_view bytes, std::size_t segment) {
  Core& d = *impl_;
  ByteStream in(bytes, segment);
  beast::flat_buffer buffer(d.cfg.readBufferLimit);
  ChunkHeaderCheck chunkCheck = chunkHeaderCheck(d.cfg.chunkExtensionLimit);
  std::optional<RequestParser> parser;
  std::vector<std::string> answers;

  // Adds one answer; false when the connection ends with it.
  auto write = [&](const Context& c, bool keepAlive, unsigned version, bool head) {
    std::string out;
    try {
      serialiseAnswer(out, c, keepAlive, version, head, cachedHttpDate());
    } catch (const std::exception& e) {
      d.errorLine("", Error{std::string("cannot build the answer: ") + e.what()});
      return false;
    }
    answers.push_back(std::move(out));
    return keepAlive;
  };
  auto unreadable = [&](const ReadEnd& end) {
    Error err = readError(end.why);
    d.errorLine("", err);
    unsigned version = 11;
    Context c = unreadableRequest(parser, end.haveHeader, version);
    parser.reset();
    write(d.pipeline.runUnreadable(c, err), false, version, false);
    return answers;
  };

  for (;;) {
    if (buffer.size() == 0 && in.atEnd()) return answers;  // closed between requests
    startParser(parser, d.cfg, chunkCheck);
    beast::error_code ec;
    std::size_t consumed = bhttp::read_header(in, buffer, *parser, ec);
    ReadEnd end = headerEnd(ec, consumed, d.cfg);
    if (end.kind == ReadEnd::Gone) return answers;
    if (end.kind == ReadEnd::Unreadable) return unreadable(end);
    if (wantsContinue(*parser)) answers.emplace_back(kContinue);
    while (!parser->is_done()) {
      bhttp::read_some(in, buffer, *parser, ec);
      end = bodyEnd(ec);
      if (end.kind == ReadEnd::Gone) return answers;
      if (end.kind == ReadEnd::Unreadable) return unreadable(end);
    }
    Framing f;
    Context c = takeRequest(*parser, f);
    parser.reset();
    d.pipeline.run(c);
    if (!write(c, f.keepAlive, f.version, f.head)) return answers;
  }
}

}  // namespace movralin::http
