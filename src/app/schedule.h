// Periodic tasks: the job runs at once and then again one period after the
// previous run ended, on a thread of its own, until stopped.
#pragma once

#include <functional>
#include <memory>
#include <thread>

#include "core/duration.h"
#include "core/error.h"

namespace movralin::app {

// Hand-over point without a queue: stop() completes only when the task takes
// the request, which it does only while waiting between two runs; a running
// job is finished first.
class StopHandle {
 public:
  StopHandle() = default;
  StopHandle(StopHandle&&) noexcept = default;
  StopHandle& operator=(StopHandle&& other) noexcept;
  ~StopHandle();

  // Requests the stop and waits until the task has taken it. No effect on an
  // empty or already stopped handle.
  void stop();
  bool active() const { return thread_.joinable(); }

 private:
  friend StopHandle schedule(std::function<Result<void>()> job, Duration period);
  struct State;
  std::shared_ptr<State> state_;
  std::thread thread_;
};

StopHandle schedule(std::function<Result<void>()> job, Duration period);

}  // namespace movralin::app
