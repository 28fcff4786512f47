#include "app/schedule.h"

#include <condition_variable>
#include <mutex>

namespace movralin::app {

struct StopHandle::State {
  std::mutex mu;
  std::condition_variable cv;
  bool stopRequested = false;
};

StopHandle& StopHandle::operator=(StopHandle&& other) noexcept {
  if (this != &other) {
    stop();
    state_ = std::move(other.state_);
    thread_ = std::move(other.thread_);
  }
  return *this;
}

StopHandle::~StopHandle() { stop(); }

void StopHandle::stop() {
  if (!thread_.joinable()) return;
  {
    std::lock_guard lock(state_->mu);
    state_->stopRequested = true;
  }
  state_->cv.notify_all();
  thread_.join();  // the task takes the request only between runs
}

StopHandle schedule(std::function<Result<void>()> job, Duration period) {
  StopHandle h;
  h.state_ = std::make_shared<StopHandle::State>();
  h.thread_ = std::thread([state = h.state_, job = std::move(job), period] {
    while (true) {
      (void)job();  // each job logs its own failures
      std::unique_lock lock(state->mu);
      if (state->cv.wait_for(lock, period, [&] { return state->stopRequested; })) return;
    }
  });
  return h;
}

}  // namespace movralin::app
