#include "log/log.h"

#include <chrono>

#include "log/line.h"
#include "platform/files.h"

namespace movralin::log {
namespace {

constexpr const char* kSubsystem = "com.movralin.agent.macos.daemon";
constexpr const char* kCategory = "main";

std::string_view levelWord(int level) {
  if (level >= kError) return "ERROR";
  if (level >= kInfo) return "INFO";
  return "DEBUG";
}

}  // namespace

void FdSink::write(std::string_view line) { platform::writeOnce(fd_, line); }

std::size_t FdSink::atomicLineLimit() const { return platform::atomicWriteLimit(); }

void TextLogger::write(int level, std::string_view msg) {
  if (level < threshold_) return;
  std::string line = formatLine(std::chrono::system_clock::now(), levelWord(level), msg);
  if (line.size() <= sink_->atomicLineLimit()) return sink_->write(line);
  std::lock_guard lock(mu_);
  sink_->write(line);
}

void Logger::emit(int recordLevel, std::string_view msg, void (ul::Logger::*sink)(std::string_view)) {
  if (level > recordLevel) return;
  (ul.get()->*sink)(msg);
  l->write(recordLevel, msg);
}

std::unique_ptr<Logger> NewLogger(int level) {
  return NewLogger(level, std::make_shared<FdSink>(platform::kStandardOutput));
}

std::unique_ptr<Logger> NewLogger(int level, std::shared_ptr<LineSink> sink) {
  auto lg = std::make_unique<Logger>();
  lg->ul = std::make_unique<ul::Logger>(ul::New_object(kSubsystem, kCategory));
  lg->l = std::make_unique<TextLogger>(level, std::move(sink));
  lg->level = level;
  return lg;
}

}  // namespace movralin::log
