#include "platform/signals.h"

#include <pthread.h>
#include <signal.h>

#include <condition_variable>
#include <mutex>
#include <thread>

namespace movralin::platform {
namespace {

std::mutex gMu;
std::condition_variable gCv;
bool gArmed = false;
int gTaken = 0;

sigset_t stopSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

void signalLoop() {
  sigset_t set = stopSet();
  while (true) {
    int sig = 0;
    if (sigwait(&set, &sig) != 0) continue;
    std::unique_lock lock(gMu);
    if (!gArmed) {
      // Not yet handled: the default action ends the process.
      lock.unlock();
      sigset_t one;
      sigemptyset(&one);
      sigaddset(&one, sig);
      signal(sig, SIG_DFL);
      pthread_kill(pthread_self(), sig);
      pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
      continue;
    }
    if (gTaken == 0) {
      gTaken = sig;
      gCv.notify_all();
    }
  }
}

}  // namespace

void blockStopSignals() {
  sigset_t set = stopSet();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  signal(SIGPIPE, SIG_IGN);  // a write to a closed peer is an error, not an exit
  std::thread(signalLoop).detach();
}

int waitForStopSignal() {
  std::unique_lock lock(gMu);
  gArmed = true;
  gCv.wait(lock, [] { return gTaken != 0; });
  return gTaken;
}

}  // namespace movralin::platform
