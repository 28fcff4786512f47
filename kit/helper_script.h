// A stand-in for the helper script that saves, sets and resets the system's
// DNS settings. It records each call, edits the test's resolver file the way
// the real helper would, and can be told to fail, wait or be killed.
#pragma once

#include <string>
#include <vector>

#include "kit/temp_dir.h"
#include "settings.h"

namespace movralin::testkit {

class HelperScript {
 public:
  // Installs the script at s.helperPath; it writes s.resolvConf and
  // s.supportDir + ".orig". Every stand-in starts clean: what an earlier one
  // in the same directory was told (exit statuses, kills, ...) is forgotten.
  HelperScript(const TempDir& dir, const Settings& s);

  // The arguments of every call so far, in order.
  std::vector<std::string> calls() const;
  void clearCalls() const;

  // The exit status for calls with `arg` (0 unless set).
  void exitWith(const std::string& arg, int code) const;
  // Calls with `arg` end by SIGKILL.
  void killOn(const std::string& arg) const;
  // Calls with `arg`, once recorded, wait until release(arg) (at most 30 s,
  // so that a fault fails the test instead of hanging it).
  void holdOn(const std::string& arg) const;
  void release(const std::string& arg) const;
  // The next `n` "--reset" calls leave the resolver file naming 127.0.0.1.
  void resetDoesNotTake(int n) const;
  // What "--save" writes to .orig (nothing when never set).
  void saveWrites(const std::string& origContent) const;

 private:
  std::string ctl_;  // control directory
};

}  // namespace movralin::testkit
