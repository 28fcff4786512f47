// Building an App for a test: settings that point every path into a temp
// directory, tools that answer at once, short durations, and a logger whose
// lines the test can read.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/app.h"
#include "kit/log_capture.h"
#include "kit/temp_dir.h"
#include "settings.h"

namespace movralin::testkit {

// Settings for an App living in `dir`: support directory dir/ (with its
// trailing slash), resolver file dir/resolv.conf, helper dir/helper,
// scutil and id stand-ins (shared by the run) answering "test-host" and "test-user",
// a portal address on a closed loopback port, millisecond waits and long
// task periods (each task runs once after Start).
Settings testSettings(const TempDir& dir);

struct TestApp {
  std::unique_ptr<app::App> app;
  std::shared_ptr<MemorySink> log;

  app::App* operator->() const { return app.get(); }
  app::App& operator*() const { return *app; }
};

// NewApp on dir (which must hold Config.json) with testSettings(dir), or the
// given settings.
Result<TestApp> makeApp(const TempDir& dir, std::optional<Settings> settings = std::nullopt);

// Polls `cond` until it holds; false after `timeout`, a generous safety limit
// so that a fault fails the test instead of hanging it.
bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds timeout = std::chrono::seconds(10));

// Names in a directory, sorted.
std::vector<std::string> listDir(const std::string& path);

}  // namespace movralin::testkit
