// Thin wrapper of the system log: one record per call, of the type its name
// gives. It applies no threshold of its own.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/format.h"
#include "ul/native.h"

namespace movralin::ul {

class Logger {
 public:
  std::string Subsystem;
  std::string Category;
  uint8_t Level = 0;  // kept for the record; never consulted
  os_log_t log = nullptr;

  void Log(std::string_view msg) { emit(0, msg); }
  void Info(std::string_view msg) { emit(1, msg); }
  void Debug(std::string_view msg) { emit(2, msg); }
  void Error(std::string_view msg) { emit(3, msg); }
  void Fault(std::string_view msg) { emit(4, msg); }

  template <class... A>
  void Logf(std::string_view fmt, const A&... a) {
    Log(format(fmt, a...));
  }
  template <class... A>
  void Infof(std::string_view fmt, const A&... a) {
    Info(format(fmt, a...));
  }
  template <class... A>
  void Debugf(std::string_view fmt, const A&... a) {
    Debug(format(fmt, a...));
  }
  template <class... A>
  void Errorf(std::string_view fmt, const A&... a) {
    Error(format(fmt, a...));
  }
  template <class... A>
  void Faultf(std::string_view fmt, const A&... a) {
    Fault(format(fmt, a...));
  }

  // Gives the log object back to the system.
  void Release();

 private:
  void emit(uint8_t level, std::string_view msg);
};

// A logger for the subsystem and category; the system's default log object
// when both are empty.
Logger New_object(std::string_view subsystem, std::string_view category);

}  // namespace movralin::ul
