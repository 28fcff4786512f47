// printf-style formatting limited to what the daemon's messages use: %s for
// texts, %d for integers, %% for a percent sign. Texts may hold NUL bytes.
#pragma once

#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

namespace movralin {

class FmtArg {
 public:
  FmtArg(std::string_view s) : text_(s) {}
  FmtArg(const std::string& s) : text_(s) {}
  FmtArg(const char* s) : text_(s) {}
  template <std::integral T>
  FmtArg(T v) : isInt_(true), int_(static_cast<long long>(v)) {}

  // Appends the value as decimal (integers) or unchanged (texts).
  void appendTo(std::string& out) const;

 private:
  std::string_view text_;
  bool isInt_ = false;
  long long int_ = 0;
};

std::string formatArgs(std::string_view fmt, std::initializer_list<FmtArg> args);

template <class... A>
std::string format(std::string_view fmt, const A&... args) {
  return formatArgs(fmt, {FmtArg(args)...});
}

}  // namespace movralin
