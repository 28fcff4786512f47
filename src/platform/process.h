// Running outside programs. Children start with an empty signal mask and the
// default action for SIGPIPE, SIGINT and SIGTERM, and inherit no descriptor
// besides their standard streams. Every child is waited for: none is left as
// a zombie.
#pragma once

#include <string>
#include <vector>

#include "core/error.h"

namespace movralin::platform {

struct ChildStatus {
  bool signaled = false;  // ended or stopped by a signal
  int signal = 0;         // which, when signaled
  int exitStatus = 0;     // valid when !signaled
};

// The system's description of a signal in lower case ("killed",
// "terminated", "segmentation fault"); "signal <n>" for one it does not know.
std::string signalText(int sig);

// Runs argv (argv[0] is the program's path, not searched in PATH) with all
// three standard streams on the null device, and waits for it with no
// time-out. The error texts name the failing step ("start ...: ...",
// "wait: ...").
Result<ChildStatus> runQuiet(const std::vector<std::string>& argv);

struct Captured {
  ChildStatus status;
  std::string out;
  std::string err;
};

// Runs argv with standard input from the null device, capturing standard
// output and standard error apart.
Result<Captured> runCapture(const std::vector<std::string>& argv);

}  // namespace movralin::platform
