#include "platform/users.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "platform/errors.h"

namespace movralin::platform {

Result<std::string> realUserName() {
  struct passwd pw {};
  struct passwd* out = nullptr;
  std::vector<char> buf(16384);
  int rc = ::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &out);
  if (rc != 0) return fail(sysError("getpwuid", "", rc));
  if (out == nullptr) return fail("getpwuid: no such user");
  return std::string(out->pw_name);
}

}  // namespace movralin::platform
