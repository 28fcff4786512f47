/*
 * Runs programs through the env launcher and checks the exit codes that come back, resolves the
 * helper directory from an executable path and a working directory, and reads host facts by
 * running configured tools. A run ended by a signal reports -1, env's own failures show up as 127
 * or 126, and a launcher that cannot start at all gives an error rather than a code. Host-fact
 * tools have their output trimmed, and any failure becomes an error text naming the exit status or
 * the signal.
 */
#include <gtest/gtest.h>

#include <csignal>

#include "app/command.h"
#include "app/host_facts.h"
#include "kit/temp_dir.h"

namespace movralin::app {
namespace {

TEST(Shell, FourOutcomes) {
  testkit::TempDir dir;
  std::string exit3 = dir.script("exit3", "exit 3\n");
  std::string killed = dir.script("killed", "kill -KILL $$\n");
  // Two million bytes go to each of stdout and stderr, more than a pipe usually buffers, and the
  // case still expects a plain exit 0.
  std::string noisy = dir.script("noisy", "head -c 2000000 /dev/zero; head -c 2000000 /dev/zero >&2; exit 0\n");
  std::string readsStdin = dir.script("stdin", "cat; exit 4\n");  // stdin is the null device: no wait
  // Mode 0644 carries no execute bit, so env can find the file but not run it and reports 126.
  std::string notExec = dir.write("plain", "#!/bin/sh\nexit 0\n", 0644);

  struct Case {
    std::vector<std::string> args;
    int code;
  } cases[] = {
      {{exit3}, 3},
      {{killed}, -1},
      {{noisy}, 0},
      {{readsStdin}, 4},
      {{dir.file("missing")}, 127},  // env reports it
      {{notExec}, 126},
  };
  for (const auto& c : cases) {
    // The first element of the arguments is the program env starts; the runner's result is that
    // program's exit status.
    auto r = shell("/usr/bin/env", c.args);
    ASSERT_TRUE(r) << c.args[0] << ": " << r.error().text;
    EXPECT_EQ(*r, c.code) << c.args[0];
  }
  // The env program itself cannot be started: the runner's error.
  auto noEnv = shell(dir.file("no-env"), {exit3});
  ASSERT_FALSE(noEnv);
  // Only the part of the system error text is matched, so the path in the message is free to vary.
  EXPECT_NE(noEnv.error().text.find("No such file"), std::string::npos) << noEnv.error().text;
}

TEST(Shell, ChildGetsArgumentsAndDefaultSignals) {
  testkit::TempDir dir;
  std::string out = dir.file("out");
  // SIGPIPE is ignored by the daemon; children must get the default action back.
  std::string script = dir.script("args", "echo \"$@\" > " + out +
                                              "\n"
                                              "grep SigIgn /proc/$$/status >> " +
                                              out + "\n");
  // The test process ignores SIGPIPE before the run, so a child that still ignored it would show
  // that in its SigIgn mask.
  auto old = signal(SIGPIPE, SIG_IGN);
  auto r = shell("/usr/bin/env", {script, "--set", "two words"});
  signal(SIGPIPE, old);
  ASSERT_TRUE(r) << r.error().text;
  ASSERT_EQ(*r, 0);
  std::string text = testkit::readFileOrEmpty(out);
  // The first line is what the script got from echo "$@": "--set" reaches the script rather than
  // env, and the arguments keep their order.
  EXPECT_EQ(text.substr(0, text.find('\n')), "--set two words");
  auto pos = text.find("SigIgn:\t");
  ASSERT_NE(pos, std::string::npos) << text;
  // The text after "SigIgn:\t" (eight characters) is a 16-digit hex mask in which bit SIGPIPE-1 is
  // set when that signal is ignored.
  unsigned long long ignored = std::stoull(text.substr(pos + 8, 16), nullptr, 16);
  EXPECT_EQ(ignored & (1ull << (SIGPIPE - 1)), 0u) << text;
}

TEST(AppPath, HelperDirectoryRules) {
  const std::string res = "/Applications/Movralin.app/Contents/Resources/";
  struct Case {
    std::string exec;
    std::string cwd;
    std::string want;
  } cases[] = {
      {"/Applications/Movralin.app/Contents/Resources/daemon", "/", "/Applications/Movralin.app/Contents/Resources"},
      {"./daemon", "/Applications/Tools", "/Applications/Tools"},
      {"bin/../daemon", "/Applications/Tools", "/Applications/Tools"},
      // The fixed directory keeps its trailing slash: the helper's path then
      // holds two slashes in a row.
      {"/Applications/daemon", "/", res},  // "/Applications" lacks the trailing slash
      {"/usr/local/libexec/movralin/daemon", "/", res},
      {"//x//Applications///A.app/./d", "/", "/x/Applications/A.app"},
  };
  for (const auto& c : cases) {
    // An executable under "/Applications/" gives its own directory after normalising. A relative
    // path is first joined to the working directory, so "bin/../daemon" in "/Applications/Tools"
    // gives that directory. Anything else gives the fixed directory.
    auto got = appDirFor(c.exec, c.cwd, res);
    ASSERT_TRUE(got) << c.exec;
    EXPECT_EQ(*got, c.want) << c.exec;
  }

  auto none = appDirFor("", std::string("/"), res);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text, "cannot find executable path");
  // The working directory is passed as a result; for a relative executable its error is returned
  // as it stands.
  auto noCwd = appDirFor("rel/daemon", fail("getwd: No such file or directory"), res);
  ASSERT_FALSE(noCwd);
  EXPECT_EQ(noCwd.error().text, "getwd: No such file or directory");
  auto absNoCwd = appDirFor("/Applications/X/d", fail("getwd: gone"), res);
  // An absolute executable never needs the working directory, so its failure does not matter.
  ASSERT_TRUE(absNoCwd);
  EXPECT_EQ(*absNoCwd, "/Applications/X");
}

TEST(HostFacts, ToolOutputIsTrimmedAndFailuresGiveErrors) {
  testkit::TempDir dir;
  Settings s;
  // The script exits 9 unless it is called with "--get LocalHostName", and it prints the name with
  // a leading space and a newline, both of which must be trimmed.
  s.scutilProgram =
      dir.script("scutil", "[ \"$1 $2\" = \"--get LocalHostName\" ] || exit 9\nprintf ' Office-Mac\\n'\n");
  s.idProgram = dir.script("id", "[ \"$1\" = \"-un\" ] || exit 9\necho oops >&2\nexit 1\n");
  auto host = getLocalHostname(s);
  ASSERT_TRUE(host) << host.error().text;
  EXPECT_EQ(*host, "Office-Mac");
  auto user = getLoggedInUserName(s);
  ASSERT_FALSE(user);
  // Only the exit status makes up the error; what the tool wrote to stderr is left out.
  EXPECT_EQ(user.error().text, "exit status 1");
  s.idProgram = dir.file("missing");
  auto missing = getLoggedInUserName(s);
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().text.find("No such file"), std::string::npos);

  // A tool ended by a signal: the error names that signal.
  const std::pair<const char*, const char*> signals[] = {
      {"KILL", "signal: killed"}, {"TERM", "signal: terminated"}, {"SEGV", "signal: segmentation fault"}};
  // Each signal that ends the tool has its own wording in the error text.
  for (const auto& [sig, text] : signals) {
    s.scutilProgram = dir.script("scutil", std::string("kill -") + sig + " $$\n");
    auto killed = getLocalHostname(s);
    ASSERT_FALSE(killed) << sig;
    EXPECT_EQ(killed.error().text, text);
  }
}

}  // namespace
}  // namespace movralin::app
