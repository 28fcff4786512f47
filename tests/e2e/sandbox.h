// Running the sandbox build of the daemon for real: inside private mount and
// network namespaces (root needed), with a temporary directory mounted at
// the sandbox root that the build's settings point to, and loopback up.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "kit/temp_dir.h"

namespace movralin::testkit {

// Where the sandbox build looks for everything (cmake/Settings.cmake).
inline constexpr const char* kSandboxRoot = "/run/movralin-sandbox";

// A process started in the sandbox; its standard output and error go to files.
class SandboxProcess {
 public:
  SandboxProcess(pid_t pid, std::string outPath, std::string errPath);
  ~SandboxProcess();  // kills it if still running
  SandboxProcess(SandboxProcess&&) noexcept;
  SandboxProcess(const SandboxProcess&) = delete;

  pid_t pid() const { return pid_; }
  void signal(int sig) const;
  // The wait status once it ended, or nothing when `timeout` passed first.
  std::optional<int> wait(std::chrono::milliseconds timeout);
  std::string out() const;
  std::string err() const;
  // Waits until standard output holds `text`; false after `timeout`.
  bool waitForOutput(const std::string& text, std::chrono::milliseconds timeout) const;
  // Waits until standard output holds `text` at or after byte `from`; gives
  // the offset just past it, or nothing after `timeout`.
  std::optional<size_t> waitForOutputAfter(const std::string& text, size_t from,
                                           std::chrono::milliseconds timeout) const;

 private:
  pid_t pid_;
  std::string outPath_, errPath_;
  std::optional<int> status_;
};

class Sandbox {
 public:
  enum class Network {
    PerProcess,  // each process gets a private network namespace of its own
    Caller,      // processes share the caller's (thread's) network namespace
  };

  // Makes the layout: support/, bin/ (scutil answering "sandbox-host",
  // installer), etc/resolv.conf, app/, ca/, tmp/, log/.
  explicit Sandbox(Network network = Network::PerProcess);
  // Host path of a file below the sandbox root ("support/Config.json").
  std::string path(const std::string& rel) const { return dir_.file(rel); }
  const TempDir& dir() const { return dir_; }

  // Runs argv inside the namespaces with the sandbox mounted; `user` runs it
  // as that account after the mounts (empty: root).
  SandboxProcess start(const std::vector<std::string>& argv, const std::string& user = "") const;

 private:
  Network network_;
  TempDir dir_;
  TempDir logs_;
  mutable int started_ = 0;
};

// The sandbox build of the daemon.
std::string sandboxDaemon();

}  // namespace movralin::testkit
