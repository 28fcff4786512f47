// A server on a free loopback port whose error handler records every error
// and hands it back (so errors end in the 500 answer), with its banner and
// error lines captured in temporary files.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "http/raw_client.h"
#include "http/server.h"

namespace movralin::testkit {

// A temporary file standing in for a stream.
class CapturedStream {
 public:
  CapturedStream() : f_(std::tmpfile()) {}
  ~CapturedStream() { std::fclose(f_); }
  std::FILE* file() const { return f_; }
  std::string text() const {
    std::fflush(f_);
    std::string out;
    std::rewind(f_);
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f_)) > 0) out.append(buf, n);
    return out;
  }

 private:
  std::FILE* f_;
};

class TestServer {
 public:
  // `cfg.errorHandler`, when set, runs after the recording and decides.
  explicit TestServer(const std::function<void(http::Server&)>& setup, http::Config cfg = {}) {
    cfg.errorHandler = [this, then = cfg.errorHandler](http::Context& c, const Error& e) -> Result<void> {
      {
        std::lock_guard lock(mu_);
        errors_.push_back(e.text);
      }
      if (then) return then(c, e);
      return fail(e);
    };
    cfg.bannerOut = banner_.file();
    cfg.errorOut = errorLines_.file();
    server = std::make_unique<http::Server>(std::move(cfg));
    setup(*server);
    auto r = server->listen("127.0.0.1:0");
    EXPECT_TRUE(r) << r.error().text;
  }

  // The server goes first: its error handler and streams live here.
  ~TestServer() { server.reset(); }

  std::uint16_t port() const { return server->port(); }
  std::vector<std::string> errors() const {
    std::lock_guard lock(mu_);
    return errors_;
  }
  std::string bannerText() const { return banner_.text(); }
  std::string errorLines() const { return errorLines_.text(); }

  std::unique_ptr<http::Server> server;

 private:
  mutable std::mutex mu_;
  std::vector<std::string> errors_;
  CapturedStream banner_;
  CapturedStream errorLines_;
};

// A gate that blocks handlers until the test opens it.
class Gate {
 public:
  void wait() {
    std::unique_lock lock(mu_);
    ++waiting_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return open_; });
  }
  // Waits until `n` callers are blocked in wait(). After a generous safety
  // limit it opens the gate and gives false, so that a fault fails the test
  // instead of leaving it blocked.
  bool awaitWaiting(int n) {
    std::unique_lock lock(mu_);
    if (cv_.wait_for(lock, std::chrono::seconds(10), [&] { return waiting_ >= n; })) return true;
    open_ = true;
    cv_.notify_all();
    return false;
  }
  void open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int waiting_ = 0;
  bool open_ = false;
};

}  // namespace movralin::testkit
