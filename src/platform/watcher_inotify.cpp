// inotify backend of the file watcher.
//
// Each path has two watches: one on its parent directory, which sees the
// name appear (IN_CREATE, IN_MOVED_TO), go (IN_DELETE) and move away
// (IN_MOVED_FROM); and one on the file itself (following a symbolic link),
// which sees content (IN_MODIFY) and attribute (IN_ATTRIB) changes. When a
// new file takes the name, the file watch moves to it. Events of a file watch
// that no longer belongs to the path (the replaced or moved-away file) are
// dropped. Where the path is a symbolic link the file lives elsewhere, so its
// own IN_MOVE_SELF and IN_DELETE_SELF are reported too.
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <deque>
#include <mutex>
#include <vector>

#include "core/text.h"
#include "platform/errors.h"
#include "platform/watcher.h"

namespace movralin::platform {
namespace {

constexpr uint32_t kDirMask = IN_CREATE | IN_MOVED_TO | IN_DELETE | IN_MOVED_FROM | IN_ONLYDIR;
constexpr uint32_t kFileMask = IN_MODIFY | IN_ATTRIB | IN_MOVE_SELF | IN_DELETE_SELF;

struct Watch {
  std::string path;  // as given
  std::string name;  // last component
  int dirWd = -1;
  int fileWd = -1;  // -1 while no file is followed
  bool viaLink = false;
};

bool isLink(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

}  // namespace

struct FileWatcher::Impl {
  std::mutex mu;
  int inFd = -1;
  int wakeFd = -1;
  bool closed = false;
  int readers = 0;  // next() calls in progress
  std::vector<Watch> watches;
  std::deque<Result<Event>> pending;

  ~Impl() { release(); }

  void release() {
    if (inFd >= 0) ::close(inFd);
    if (wakeFd >= 0) ::close(wakeFd);
    inFd = wakeFd = -1;
  }

  // Whether a watch descriptor serves anything besides `self`'s file (the
  // kernel gives one descriptor per inode, so watches can coincide).
  bool wdInUse(int wd, const Watch& self) const {
    if (self.dirWd == wd) return true;
    for (const auto& w : watches)
      if (&w != &self && (w.fileWd == wd || w.dirWd == wd)) return true;
    return false;
  }

  // Stops following the current file of w.
  void dropFile(Watch& w) {
    if (w.fileWd >= 0 && !wdInUse(w.fileWd, w)) ::inotify_rm_watch(inFd, w.fileWd);
    w.fileWd = -1;
  }

  // Follows whatever file the path names now (none when it is gone).
  void followFile(Watch& w) {
    dropFile(w);
    w.viaLink = isLink(w.path);
    int wd = ::inotify_add_watch(inFd, w.path.c_str(), kFileMask | IN_MASK_ADD);
    w.fileWd = wd >= 0 ? wd : -1;
  }

  void push(Kind kind, const Watch& w) { pending.push_back(Event{kind, w.path}); }

  void handle(const inotify_event& ev) {
    if (ev.mask & IN_Q_OVERFLOW) {
      pending.push_back(fail("inotify event queue overflow"));
      return;
    }
    std::string evName = ev.len > 0 ? std::string(ev.name) : std::string();
    for (auto& w : watches) {
      if (ev.wd == w.dirWd) {
        if (ev.len > 0 && evName == w.name) {
          if (ev.mask & (IN_CREATE | IN_MOVED_TO)) {
            followFile(w);
            push(Kind::Create, w);
          } else if (ev.mask & IN_DELETE) {
            dropFile(w);
            push(Kind::Remove, w);
          } else if (ev.mask & IN_MOVED_FROM) {
            dropFile(w);
            push(Kind::Rename, w);
          }
        } else if (ev.mask & IN_IGNORED) {
          w.dirWd = -1;  // the directory itself is gone
        }
      }
      // Events about the followed file itself carry no name.
      if (ev.wd == w.fileWd && ev.len == 0) {
        if (ev.mask & IN_MODIFY) {
          push(Kind::Write, w);
        } else if (ev.mask & IN_ATTRIB) {
          push(Kind::Chmod, w);
        } else if (w.viaLink && (ev.mask & IN_MOVE_SELF)) {
          push(Kind::Rename, w);
        } else if (w.viaLink && (ev.mask & IN_DELETE_SELF)) {
          push(Kind::Remove, w);
          w.fileWd = -1;  // the kernel drops this watch; follow a new target if there is one
          followFile(w);
        } else if (ev.mask & IN_IGNORED) {
          w.fileWd = -1;
        }
      }
    }
  }

  // Reads what the kernel has queued; called with mu held.
  void readEvents() {
    alignas(inotify_event) char buf[16384];
    while (true) {
      ssize_t n = ::read(inFd, buf, sizeof buf);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno != EAGAIN) pending.push_back(fail("read inotify: " + errnoText(errno)));
        return;
      }
      for (char* p = buf; p < buf + n;) {
        auto* ev = reinterpret_cast<inotify_event*>(p);
        handle(*ev);
        p += sizeof(inotify_event) + ev->len;
      }
    }
  }
};

FileWatcher::FileWatcher(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
FileWatcher::~FileWatcher() = default;

Result<std::shared_ptr<FileWatcher>> FileWatcher::create() {
  auto impl = std::make_unique<Impl>();
  impl->inFd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (impl->inFd < 0) return fail("inotify_init1: " + errnoText(errno));
  impl->wakeFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (impl->wakeFd < 0) return fail("eventfd: " + errnoText(errno));
  return std::shared_ptr<FileWatcher>(new FileWatcher(std::move(impl)));
}

Result<void> FileWatcher::add(const std::string& path) {
  std::lock_guard lock(impl_->mu);
  if (impl_->closed) return fail("watch " + path + ": watcher closed");
  for (const auto& w : impl_->watches)
    if (w.path == path) return {};
  Watch w;
  w.path = path;
  PathParts parts = splitPath(path);
  const std::string& dir = parts.dir;
  w.name = parts.name;
  // The file first: a missing path fails here with ENOENT.
  w.viaLink = isLink(path);
  w.fileWd = ::inotify_add_watch(impl_->inFd, path.c_str(), kFileMask | IN_MASK_ADD);
  if (w.fileWd < 0) return fail("watch " + path + ": " + errnoText(errno));
  w.dirWd = ::inotify_add_watch(impl_->inFd, dir.c_str(), kDirMask | IN_MASK_ADD);
  if (w.dirWd < 0) {
    int e = errno;
    impl_->dropFile(w);
    return fail("watch " + dir + ": " + errnoText(e));
  }
  impl_->watches.push_back(std::move(w));
  return {};
}

std::optional<Result<FileWatcher::Event>> FileWatcher::next() {
  std::unique_lock lock(impl_->mu);
  ++impl_->readers;
  std::optional<Result<Event>> out;
  while (!impl_->closed) {
    if (!impl_->pending.empty()) {
      out = std::move(impl_->pending.front());
      impl_->pending.pop_front();
      break;
    }
    pollfd fds[2] = {{impl_->inFd, POLLIN, 0}, {impl_->wakeFd, POLLIN, 0}};
    lock.unlock();
    int r = ::poll(fds, 2, -1);
    int e = errno;
    lock.lock();
    if (impl_->closed) break;
    if (r < 0) {
      if (e == EINTR) continue;
      out = fail("poll inotify: " + errnoText(e));
      break;
    }
    if (fds[0].revents & POLLIN) impl_->readEvents();
  }
  // The last reader out of a closed watcher frees the descriptors.
  if (--impl_->readers == 0 && impl_->closed) impl_->release();
  return out;
}

void FileWatcher::close() {
  std::lock_guard lock(impl_->mu);
  if (impl_->closed) return;
  impl_->closed = true;
  impl_->pending.clear();
  if (impl_->readers == 0) {
    impl_->release();
    return;
  }
  uint64_t one = 1;
  ssize_t n = ::write(impl_->wakeFd, &one, sizeof one);
  (void)n;  // the counter cannot overflow with a single write
}

const char* kindName(FileWatcher::Kind k) {
  switch (k) {
    case FileWatcher::Kind::Create: return "create";
    case FileWatcher::Kind::Write: return "write";
    case FileWatcher::Kind::Remove: return "remove";
    case FileWatcher::Kind::Rename: return "rename";
    case FileWatcher::Kind::Chmod: return "chmod";
  }
  return "unknown";
}

}  // namespace movralin::platform
