#include "e2e/sandbox.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>
#include <thread>

namespace movralin::testkit {

SandboxProcess::SandboxProcess(pid_t pid, std::string outPath, std::string errPath)
    : pid_(pid), outPath_(std::move(outPath)), errPath_(std::move(errPath)) {}

SandboxProcess::SandboxProcess(SandboxProcess&& o) noexcept
    : pid_(o.pid_), outPath_(std::move(o.outPath_)), errPath_(std::move(o.errPath_)), status_(o.status_) {
  o.pid_ = -1;
}

SandboxProcess::~SandboxProcess() {
  if (pid_ > 0 && !status_) {
    ::kill(pid_, SIGKILL);
    int st;
    waitpid(pid_, &st, 0);
  }
}

void SandboxProcess::signal(int sig) const { ::kill(pid_, sig); }

std::optional<int> SandboxProcess::wait(std::chrono::milliseconds timeout) {
  if (status_) return status_;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    int st = 0;
    pid_t r = waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      status_ = st;
      return status_;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

std::string SandboxProcess::out() const { return readFileOrEmpty(outPath_); }
std::string SandboxProcess::err() const { return readFileOrEmpty(errPath_); }

bool SandboxProcess::waitForOutput(const std::string& text, std::chrono::milliseconds timeout) const {
  return waitForOutputAfter(text, 0, timeout).has_value();
}

std::optional<size_t> SandboxProcess::waitForOutputAfter(const std::string& text, size_t from,
                                                         std::chrono::milliseconds timeout) const {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    std::string o = out();
    size_t at = from <= o.size() ? o.find(text, from) : std::string::npos;
    if (at != std::string::npos) return at + text.size();
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

Sandbox::Sandbox(Network network) : network_(network) {
  for (const char* d : {"support", "bin", "etc", "app", "ca", "tmp", "log"}) {
    std::filesystem::create_directories(dir_.file(d));
  }
  ::chmod(dir_.path().c_str(), 0755);  // reachable by an unprivileged test user
  dir_.script("bin/scutil", "echo sandbox-host\n");
  dir_.script("bin/installer", "echo \"$@\" >> \"$(dirname \"$0\")/installer.calls\"\n");
  dir_.write("etc/resolv.conf", "nameserver 192.0.2.53\n");
}

SandboxProcess Sandbox::start(const std::vector<std::string>& argv, const std::string& user) const {
  std::filesystem::create_directories(kSandboxRoot);
  const std::string n = std::to_string(++started_);
  std::string out = logs_.file("stdout-" + n), err = logs_.file("stderr-" + n);
  std::string script = "ip link set lo up && mount --bind \"$ROOT\" " + std::string(kSandboxRoot) + " || exit 99\n";
  if (!user.empty()) {
    script += "exec setpriv --reuid=\"$RUNAS\" --regid=\"$(id -g \"$RUNAS\")\" --clear-groups \"$@\"\n";
  } else {
    script += "exec \"$@\"\n";
  }
  std::vector<std::string> full = {"/usr/bin/unshare", "--mount"};
  if (network_ == Network::PerProcess) full.push_back("--net");
  for (const char* a : {"--propagation", "private", "--", "/bin/sh", "-c"}) full.push_back(a);
  full.push_back(script);
  full.push_back("sh");
  full.insert(full.end(), argv.begin(), argv.end());
  // Everything the child needs is made before the fork: the test process may
  // run threads, so the child only calls async-signal-safe functions.
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string v = *e;
    if (v.rfind("ROOT=", 0) != 0 && v.rfind("RUNAS=", 0) != 0) env.push_back(v);
  }
  env.push_back("ROOT=" + dir_.path());
  env.push_back("RUNAS=" + user);
  std::vector<char*> args, envp;
  for (auto& a : full) args.push_back(a.data());
  args.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  int outFd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  int errFd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (outFd < 0 || errFd < 0) throw std::runtime_error("cannot create the process's output files");
  sigset_t none;
  sigemptyset(&none);
  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    dup2(outFd, STDOUT_FILENO);
    dup2(errFd, STDERR_FILENO);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    execve(args[0], args.data(), envp.data());
    _exit(127);
  }
  ::close(outFd);
  ::close(errFd);
  return SandboxProcess(pid, out, err);
}

std::string sandboxDaemon() { return MOVRALIN_SANDBOX_BINARY; }

}  // namespace movralin::testkit
