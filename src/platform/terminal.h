// Reading a secret from the controlling terminal, without echo.
#pragma once

#include <string>

#include "core/error.h"

namespace movralin::platform {

// Writes `prompt` to the controlling terminal (/dev/tty), reads one line
// from it with echo switched off, then writes a line feed and puts the
// terminal's settings back (also after SIGINT or SIGTERM arrives while
// reading). Gives the line without its line feed (a carriage return before
// it is dropped too).
// Errors: "no terminal to read the password from" when the process has no
// controlling terminal; "read /dev/tty: <reason>"; "no input" when the
// terminal ends before a line feed and gave nothing.
Result<std::string> readSecretFromTerminal(const std::string& prompt);

}  // namespace movralin::platform
