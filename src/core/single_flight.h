// One call in flight per key: callers that ask for a key while a call for it
// runs wait for that call and take its result instead of making their own;
// a caller that comes after the call has returned makes a new one. Nothing
// is kept once a call has returned, so every caller gets what a call of its
// own would have given at that instant.
#pragma once

#include <condition_variable>
#include <cstddef>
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
      ++f->waiters;
      cv_.wait(lock, [&] { return f->done; });
      --f->waiters;
      if (f->value) return *f->value;
      lock.unlock();
      return run(key, std::forward<Fn>(fn));
    }
    auto f = std::make_shared<Flight>();
    flights_.emplace(key, f);
    lock.unlock();
    std::optional<Value> v;
    struct Land {
      SingleFlight& sf;
      const Key& key;
      Flight& f;
      std::optional<Value>& v;
      ~Land() {
        {
          std::lock_guard lock(sf.mu_);
          f.value = v;
          f.done = true;
          sf.flights_.erase(key);
        }
        sf.cv_.notify_all();
      }
    } land{*this, key, *f, v};
    v.emplace(fn());
    return *v;
  }

  // Callers waiting now for the call in flight for `key` (tests).
  std::size_t waiting(const Key& key) const {
    std::lock_guard lock(mu_);
    auto it = flights_.find(key);
    return it == flights_.end() ? 0 : it->second->waiters;
  }

 private:
  struct Flight {
    bool done = false;
    std::size_t waiters = 0;
    std::optional<Value> value;  // none when the call threw
  };

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::map<Key, std::shared_ptr<Flight>, std::less<>> flights_;
};

}  // namespace movralin
