/*
 * Writes a POSIX shell script at the helper path whose behaviour is steered by files in a control
 * directory. Each setter writes one such file, and the script checks for it on every run. The
 * script logs its argument to "calls", may wait or kill itself, edits the resolver file for
 * --save, --set and --reset, and exits with a status read from "exit<arg>".
 */
#include "kit/helper_script.h"

#include <filesystem>
#include <fstream>

namespace movralin::testkit {
namespace {

void writeText(const std::string& path, const std::string& text) {
  std::ofstream f(path, std::ios::trunc);
  f << text;
}

}  // namespace

// Removing and recreating the control directory drops every control file left by an earlier
// instance.
HelperScript::HelperScript(const TempDir& dir, const Settings& s) : ctl_(dir.file("helper-ctl")) {
  std::filesystem::remove_all(ctl_);
  std::filesystem::create_directories(ctl_);
  // The paths are embedded as single-quoted shell values. The hold loop polls 3000 times at 0.01
  // s, giving up after about 30 s. kill -KILL $$ kills the script's own shell. --reset consumes
  // one count from "stuck" while it is above zero.
  std::string body = "ctl='" + ctl_ + "'\n" + "resolv='" + s.resolvConf + "'\n" + "orig='" + s.supportDir + ".orig'\n" +
                     R"sh(arg="$1"
echo "$arg" >> "$ctl/calls"
if [ -f "$ctl/hold$arg" ]; then
  i=0
  while [ ! -f "$ctl/release$arg" ] && [ "$i" -lt 3000 ]; do sleep 0.01; i=$((i + 1)); done
fi
[ -f "$ctl/kill$arg" ] && kill -KILL $$
case "$arg" in
  --save)
    [ -f "$ctl/orig" ] && cp "$ctl/orig" "$orig" ;;
  --set)
    printf 'nameserver 127.0.0.1\n' > "$resolv" ;;
  --reset)
    n=0
    [ -f "$ctl/stuck" ] && n=$(cat "$ctl/stuck")
    if [ "$n" -gt 0 ]; then
      echo $((n - 1)) > "$ctl/stuck"
      printf 'nameserver 127.0.0.1\n' > "$resolv"
    else
      printf 'nameserver 192.0.2.53\n' > "$resolv"
    fi ;;
esac
code=0
[ -f "$ctl/exit$arg" ] && code=$(cat "$ctl/exit$arg")
exit "$code"
)sh";
  std::filesystem::create_directories(std::filesystem::path(s.helperPath).parent_path());
  writeText(s.helperPath, "#!/bin/sh\n" + body);
  // Mode 0755 makes the script executable.
  std::filesystem::permissions(s.helperPath, std::filesystem::perms(0755));
}

std::vector<std::string> HelperScript::calls() const {
  // When "calls" does not exist yet, the stream fails to open and the result is empty.
  std::ifstream f(ctl_ + "/calls");
  std::vector<std::string> out;
  std::string line;
  while (std::getline(f, line)) out.push_back(line);
  return out;
}

void HelperScript::clearCalls() const { std::filesystem::remove(ctl_ + "/calls"); }
void HelperScript::exitWith(const std::string& arg, int code) const {
  // The file name joins "exit" and the argument, e.g. "exit--set", matching "$ctl/exit$arg" in the
  // script.
  writeText(ctl_ + "/exit" + arg, std::to_string(code));
}
void HelperScript::killOn(const std::string& arg) const { writeText(ctl_ + "/kill" + arg, "1"); }
void HelperScript::holdOn(const std::string& arg) const { writeText(ctl_ + "/hold" + arg, "1"); }
void HelperScript::release(const std::string& arg) const { writeText(ctl_ + "/release" + arg, "1"); }
// Each --reset lowers this count by one until it reaches zero.
void HelperScript::resetDoesNotTake(int n) const { writeText(ctl_ + "/stuck", std::to_string(n)); }
void HelperScript::saveWrites(const std::string& origContent) const { writeText(ctl_ + "/orig", origContent); }

}  // namespace movralin::testkit
