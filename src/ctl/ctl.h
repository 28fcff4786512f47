// movralinctl: the command-line client of the daemon's control API on
// loopback. It shows the status document in words and asks the daemon to
// switch protection on or off, through the same HTTP client as the daemon.
//
//   movralinctl status [--json]
//   movralinctl enable
//   movralinctl disable [--password-stdin]
//   movralinctl --help
#pragma once

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <string>
#include <vector>

#include "core/error.h"
#include "settings.h"

namespace movralin::ctl {

// Exit statuses.
enum Exit : int {
  kOk = 0,
  kFailed = 1,         // the daemon answered 500 (it tried and failed), or something unexpected
  kUsage = 2,          // wrong command line, or the password cannot be read
  kNotRunning = 3,     // no answer on the control address: nothing listens, or it timed out
  kWrongPassword = 4,  // disable refused with 400: the password does not match
  kForbidden = 5,      // refused with 403
};

struct Options {
  std::string address;                         // host:port of the control API (the build's listen address)
  Duration timeout{std::chrono::seconds(60)};  // a disable waits for the helper and its re-checks
};

struct Console {
  std::istream& in;
  std::ostream& out;
  std::ostream& err;
  // Reads the password from the terminal without echo.
  std::function<Result<std::string>()> readPassword;
};

// Runs one command line (without the program name) and gives the exit status.
// Results go to io.out; messages, each starting "movralinctl: ", to io.err.
int run(const std::vector<std::string>& args, const Options& opts, Console& io);

// The status document (JSON text) in words, one "Name: value" line each:
// protection on or off and why, whether the forwarder answers, what is
// switching now, last sync, version and next version, smart cache.
// Error "not a status document: <why>" when a member is missing or of
// another type.
Result<std::string> summarize(const std::string& statusJson);

// Why protection is off, in words, for the reasons 2 to 7 ("switched off by
// the user", ...); "on" for 1; "reason <n>" for any other number.
std::string reasonText(int64_t reason);

}  // namespace movralin::ctl
