#include "core/error.h"

#include <cstring>

namespace movralin {

std::string errnoText(int e) {
  char buf[256];
  // GNU strerror_r returns a pointer that may or may not be buf.
  return std::string(strerror_r(e, buf, sizeof buf));
}

}  // namespace movralin
