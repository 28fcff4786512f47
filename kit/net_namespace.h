// A private network namespace for the calling thread: while the object
// lives, the thread (and every thread and process it starts meanwhile) sees
// only the namespace's interfaces, with loopback up. Tests use it to list
// interfaces they made themselves and to run loopback servers there.
// Needs the privileges to make namespaces and interfaces (root).
#pragma once

#include <string>
#include <vector>

namespace movralin::testkit {

class NetNamespace {
 public:
  NetNamespace();
  ~NetNamespace();  // back to the thread's original namespace
  NetNamespace(const NetNamespace&) = delete;
  NetNamespace& operator=(const NetNamespace&) = delete;

  // False (with the reason) when the namespace could not be made: tests skip.
  bool ok() const { return ok_; }
  const std::string& error() const { return error_; }

  // Runs the `ip` tool with `args` inside the namespace; throws on failure.
  void ip(const std::vector<std::string>& args) const;

 private:
  int origFd_ = -1;
  bool ok_ = false;
  std::string error_;
};

}  // namespace movralin::testkit
