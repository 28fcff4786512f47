#include "ul/ul.h"

#include <cstring>
#include <memory>

namespace movralin::ul {

Logger New_object(std::string_view subsystem, std::string_view category) {
  Logger l;
  l.Subsystem = std::string(subsystem);
  l.Category = std::string(category);
  if (!subsystem.empty() || !category.empty()) {
    std::string s(subsystem), c(category);  // NUL-terminated copies
    l.log = native::createLog(s.c_str(), c.c_str());
  } else {
    l.log = native::defaultLog();
  }
  return l;
}

void Logger::emit(uint8_t level, std::string_view msg) {
  // The record ends at the first NUL byte, as a C string does.
  auto buf = std::make_unique<char[]>(msg.size() + 1);
  std::memcpy(buf.get(), msg.data(), msg.size());
  buf[msg.size()] = '\0';
  ul_log(level, log, buf.get());
}

void Logger::Release() {
  release(log);
  log = nullptr;
}

}  // namespace movralin::ul
