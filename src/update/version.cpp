#include "update/version.h"

#include <cstddef>

namespace movralin::update {
namespace {

// The decimal digits of the run at pos, leading zeros dropped; pos moves past
// the run.
std::string_view digitRun(std::string_view s, size_t& pos) {
  if (pos >= s.size()) return {};
  size_t start = pos;
  while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') ++pos;
  std::string_view run = s.substr(start, pos - start);
  while (!run.empty() && run.front() == '0') run.remove_prefix(1);
  return run;
}

// Compares two digit runs without leading zeros by value, of any length.
int cmpDigits(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return a.size() > b.size() ? 1 : -1;
  int c = a.compare(b);
  return c > 0 ? 1 : (c < 0 ? -1 : 0);
}

}  // namespace

int cmpVer(std::string_view a, std::string_view b) {
  size_t i = 0;
  size_t j = 0;
  while (i < a.size() || j < b.size()) {
    int c = cmpDigits(digitRun(a, i), digitRun(b, j));
    if (c != 0) return c;
    ++i;  // the separator, whatever it is
    ++j;
  }
  return 0;
}

bool isPlainVersion(std::string_view v) {
  if (v.empty() || v.size() > 64 || v.find("..") != std::string_view::npos) return false;
  for (char c : v) {
    bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' || c == '-' ||
              c == '_' || c == '+';
    if (!ok) return false;
  }
  return true;
}

}  // namespace movralin::update
