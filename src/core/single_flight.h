// One call in flight per key: callers that ask for a key while a call for it
// runs wait for that call and take its result instead of making their own;
// a caller that comes after the call has returned makes a new one. Nothing
// is kept once a call has returned, so every caller gets what a call of its
// own would have given at that instant.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace movralin {

template <class Key, class Value>
class SingleFlight {
 public:
  // Runs fn() unless a call for `key` is in flight, whose result is then
  // taken. If fn throws, the exception reaches its own caller only; those
  // who waited for it run a call of their own.
  template <class Fn>
  Value run(const Key& key, Fn&& fn) {
    std::unique_lock lock(mu_);
    if (auto it = flights_.find(key); it != flights_.end()) {
      std::shared_ptr<Flight> f = it->second;
      std::shared_future<Value> result = f->result;  // a copy of its own for each waiting thread
      ++f->waiters;
      lock.unlock();
      // Waiters wake together, without a lock to pass on between them.
      std::optional<Value> v;
      try {
        v.emplace(result.get());
      } catch (...) {
      }
      --f->waiters;
      if (v) return std::move(*v);
      return run(key, std::forward<Fn>(fn));
    }
    auto f = std::make_shared<Flight>();
    flights_.emplace(key, f);
    lock.unlock();
    auto land = [&] {
      std::lock_guard relock(mu_);
      flights_.erase(key);
    };
    try {
      Value v = fn();
      land();
      f->promise.set_value(v);
      return v;
    } catch (...) {
      land();
      f->promise.set_exception(std::current_exception());
      throw;
    }
  }

  // Callers waiting now for the call in flight for `key` (tests).
  std::size_t waiting(const Key& key) const {
    std::lock_guard lock(mu_);
    auto it = flights_.find(key);
    return it == flights_.end() ? 0 : it->second->waiters.load();
  }

 private:
  struct Flight {
    std::promise<Value> promise;
    std::shared_future<Value> result = promise.get_future().share();
    std::atomic<std::size_t> waiters{0};
  };

  mutable std::mutex mu_;
  std::map<Key, std::shared_ptr<Flight>, std::less<>> flights_;
};

}  // namespace movralin
