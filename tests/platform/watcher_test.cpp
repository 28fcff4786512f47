#include "platform/watcher.h"
#include "platform/errors.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/error.h"
#include "kit/temp_dir.h"

namespace movralin::platform {
namespace {

using Kind = FileWatcher::Kind;
using namespace std::chrono_literals;

// Closes the watcher if a test is still waiting for events after a generous
// bound, so that a missing event fails the test instead of hanging it.
class Watchdog {
 public:
  explicit Watchdog(std::shared_ptr<FileWatcher> w)
      : thread_([this, w] {
          std::unique_lock lock(mu_);
          if (!cv_.wait_for(lock, 10s, [this] { return done_; })) w->close();
        }) {}
  ~Watchdog() {
    {
      std::lock_guard lock(mu_);
      done_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  std::thread thread_;
};

void append(const std::string& path, const std::string& text) {
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  ::close(fd);
}

// Writes to a second watched file and gives the kinds seen for `path` before
// that write shows up: the kernel keeps events in order, so everything the
// action caused has arrived by then.
std::vector<Kind> kindsUntilSentinel(FileWatcher& w, const std::string& path, const std::string& sentinel) {
  append(sentinel, "s");
  std::vector<Kind> kinds;
  while (true) {
    auto ev = w.next();
    if (!ev) {
      ADD_FAILURE() << "watcher closed before the sentinel event";
      return kinds;
    }
    if (!*ev) {
      ADD_FAILURE() << ev->error().text;
      continue;
    }
    if ((*ev)->path == sentinel) return kinds;
    EXPECT_EQ((*ev)->path, path);
    kinds.push_back((*ev)->kind);
  }
}

std::string names(const std::vector<Kind>& kinds) {
  std::string s;
  for (auto k : kinds) s += std::string(s.empty() ? "" : ",") + kindName(k);
  return s;
}

struct Step {
  std::string what;
  std::function<void(const testkit::TempDir&, const std::string& path)> act;
  std::string expected;  // kinds seen for the watched path, in order
};

// Each case starts from a fresh watched file "watched" holding "a".
TEST(FileWatcher, MapsFileOperationsToKinds) {
  auto writeTemp = [](const testkit::TempDir& d, const std::string& name) { d.write(name, "new content\n"); };
  std::vector<std::vector<Step>> cases = {
      {{"append", [](auto&, auto& p) { append(p, "more"); }, "write"}},
      {{"truncate and write",
        [](auto&, auto& p) {
          int fd = ::open(p.c_str(), O_WRONLY | O_TRUNC);
          ASSERT_EQ(::write(fd, "b", 1), 1);
          ::close(fd);
        },
        "write"}},
      {{"chmod", [](auto&, auto& p) { ASSERT_EQ(::chmod(p.c_str(), 0600), 0); }, "chmod"}},
      {{"touch", [](auto&, auto& p) { ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), nullptr, 0), 0); }, "chmod"}},
      {{"rename away", [](auto& d, auto& p) { ASSERT_EQ(::rename(p.c_str(), d.file("moved").c_str()), 0); }, "rename"},
       // The moved-away file is no longer followed.
       {"write the moved file", [](auto& d, auto&) { append(d.file("moved"), "x"); }, ""},
       {"move it back", [](auto& d, auto& p) { ASSERT_EQ(::rename(d.file("moved").c_str(), p.c_str()), 0); }, "create"},
       {"write after moving back", [](auto&, auto& p) { append(p, "y"); }, "write"}},
      // The link count is an attribute too, so a removal shows a chmod first.
      {{"remove", [](auto&, auto& p) { ASSERT_EQ(::unlink(p.c_str()), 0); }, "chmod,remove"},
       {"create again",
        [](auto&, auto& p) {
          int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
          ASSERT_GE(fd, 0);
          ::close(fd);
        },
        "create"},
       {"write the new file", [](auto&, auto& p) { append(p, "z"); }, "write"}},
      {{"replace by rename over it",
        [&](auto& d, auto& p) {
          writeTemp(d, "tmp");
          ASSERT_EQ(::rename(d.file("tmp").c_str(), p.c_str()), 0);
        },
        "create"},
       {"write the replacement", [](auto&, auto& p) { append(p, "w"); }, "write"}},
      {{"other file in the directory", [](auto& d, auto&) { d.write("other", "o"); }, ""}},
  };
  for (const auto& steps : cases) {
    SCOPED_TRACE(steps.front().what);
    testkit::TempDir dir;
    std::string path = dir.write("watched", "a");
    std::string sentinel = dir.write("sentinel", "");
    auto w = FileWatcher::create();
    ASSERT_TRUE(w) << w.error().text;
    Watchdog dog(*w);
    ASSERT_TRUE((*w)->add(path));
    ASSERT_TRUE((*w)->add(sentinel));
    for (const auto& step : steps) {
      SCOPED_TRACE(step.what);
      step.act(dir, path);
      EXPECT_EQ(names(kindsUntilSentinel(**w, path, sentinel)), step.expected);
    }
    (*w)->close();
  }
}

// A resolver file that is a symbolic link to a file elsewhere, replaced there
// by a rename: the link's target is followed.
TEST(FileWatcher, FollowsSymbolicLinkTarget) {
  testkit::TempDir dir;
  std::string target = dir.write("run/real.conf", "a");
  std::string path = dir.file("link.conf");
  ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0);
  std::string sentinel = dir.write("sentinel", "");
  auto w = FileWatcher::create();
  ASSERT_TRUE(w);
  Watchdog dog(*w);
  ASSERT_TRUE((*w)->add(path));
  ASSERT_TRUE((*w)->add(sentinel));

  append(target, "b");
  EXPECT_EQ(names(kindsUntilSentinel(**w, path, sentinel)), "write");
  dir.write("run/tmp", "new");
  ASSERT_EQ(::rename(dir.file("run/tmp").c_str(), target.c_str()), 0);
  EXPECT_EQ(names(kindsUntilSentinel(**w, path, sentinel)), "chmod,remove");
  append(target, "c");
  EXPECT_EQ(names(kindsUntilSentinel(**w, path, sentinel)), "write");
}

TEST(FileWatcher, AddFailsForMissingPath) {
  testkit::TempDir dir;
  auto w = FileWatcher::create();
  ASSERT_TRUE(w);
  auto r = (*w)->add(dir.file("missing"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "watch " + dir.file("missing") + ": " + platform::errnoText(ENOENT));
  auto r2 = (*w)->add(dir.file("nodir/file"));
  ASSERT_FALSE(r2);
  EXPECT_NE(r2.error().text.find(platform::errnoText(ENOENT)), std::string::npos);
}

TEST(FileWatcher, CloseUnblocksWaitingReadersAtOnce) {
  testkit::TempDir dir;
  std::string path = dir.write("watched", "a");
  auto w = FileWatcher::create();
  ASSERT_TRUE(w);
  std::shared_ptr<FileWatcher> watcher = *w;
  ASSERT_TRUE(watcher->add(path));

  // Two readers blocked with nothing to read.
  auto r1 = std::async(std::launch::async, [watcher] { return watcher->next(); });
  auto r2 = std::async(std::launch::async, [watcher] { return watcher->next(); });
  EXPECT_EQ(r1.wait_for(20ms), std::future_status::timeout);

  std::thread closer([watcher] { watcher->close(); });
  closer.join();
  bool ready1 = r1.wait_for(2s) == std::future_status::ready;
  bool ready2 = r2.wait_for(2s) == std::future_status::ready;
  EXPECT_TRUE(ready1 && ready2) << "close left a reader blocked";
  if (!ready1 || !ready2) append(path, "unblock");  // an event wakes them, so the test ends
  EXPECT_FALSE(r1.get().has_value());
  EXPECT_FALSE(r2.get().has_value());

  watcher->close();  // idempotent
  EXPECT_FALSE(watcher->next().has_value());
  EXPECT_FALSE(watcher->add(path));
}

// Events queued but not taken are dropped by close.
TEST(FileWatcher, CloseBeforeAnyReader) {
  testkit::TempDir dir;
  std::string path = dir.write("watched", "a");
  auto w = FileWatcher::create();
  ASSERT_TRUE(w);
  ASSERT_TRUE((*w)->add(path));
  append(path, "x");
  (*w)->close();
  EXPECT_FALSE((*w)->next().has_value());
}

}  // namespace
}  // namespace movralin::platform
