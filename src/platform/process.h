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

// The path with which this process's executable was started, as the system
// reports it (not resolved through links); empty when it reports none.
std::string executablePath();

// The working directory when rememberStartDirectory() ran (first thing in
// main): the error when it could not be read ("getwd: ..."), or when it was
// never recorded.
void rememberStartDirectory();
Result<std::string> startDirectory();

// This process's id.
long processId();

// Ends the process at once with `status`: no destructor, no exit handler,
// and no thread is waited for.
[[noreturn]] void exitNow(int status);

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
