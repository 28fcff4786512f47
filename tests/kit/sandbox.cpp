#include "kit/sandbox.h"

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
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (out().find(text) == std::string::npos) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

Sandbox::Sandbox() {
  for (const char* d : {"support", "bin", "etc", "app", "ca", "tmp"}) {
    std::filesystem::create_directories(dir_.file(d));
  }
  ::chmod(dir_.path().c_str(), 0755);  // reachable by an unprivileged test user
  dir_.script("bin/scutil", "echo sandbox-host\n");
  dir_.script("bin/installer", "echo \"$@\" >> \"$(dirname \"$0\")/installer.calls\"\n");
  dir_.write("etc/resolv.conf", "nameserver 192.0.2.53\n");
}

SandboxProcess Sandbox::start(const std::vector<std::string>& argv, const std::string& user) const {
  std::filesystem::create_directories(kSandboxRoot);
  std::string out = logs_.file("stdout"), err = logs_.file("stderr");
  std::string script = "ip link set lo up && mount --bind \"$ROOT\" " + std::string(kSandboxRoot) + " || exit 99\n";
  if (!user.empty()) {
    script += "exec setpriv --reuid=\"$RUNAS\" --regid=\"$RUNAS\" --clear-groups \"$@\"\n";
  } else {
    script += "exec \"$@\"\n";
  }
  std::vector<std::string> full = {
      "/usr/bin/unshare", "--mount", "--net", "--propagation", "private", "--", "/bin/sh", "-c", script, "sh"};
  full.insert(full.end(), argv.begin(), argv.end());
  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    setenv("ROOT", dir_.path().c_str(), 1);
    setenv("RUNAS", user.c_str(), 1);
    FILE* o = freopen(out.c_str(), "w", stdout);
    FILE* e = freopen(err.c_str(), "w", stderr);
    (void)o;
    (void)e;
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    std::vector<char*> args;
    for (auto& a : full) args.push_back(a.data());
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  return SandboxProcess(pid, out, err);
}

std::string sandboxDaemon() { return MOVRALIN_SANDBOX_BINARY; }

}  // namespace movralin::testkit
