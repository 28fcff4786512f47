#include "platform/errors.h"

#include <system_error>

namespace movralin::platform {

std::string errnoText(int e) { return std::generic_category().message(e); }

Error sysError(std::string_view op, std::string_view what, int e) {
  std::string text(op);
  if (!what.empty()) {
    text += ' ';
    text += what;
  }
  return Error{text + ": " + errnoText(e)};
}

}  // namespace movralin::platform
