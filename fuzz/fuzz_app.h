// One App per fuzzing process, for the targets that drive App operations.
#pragma once

#include <string>

#include "app/app.h"

namespace movralin::fuzz {

// The App, made at the first call in a temporary support directory (removed
// at exit) and kept for the whole run. Everything it may reach stays in that
// directory or on loopback: a helper script that does nothing and exits 0,
// DNS probes and the version server on a closed loopback port, a resolver
// file that names no local forwarder, waits of a millisecond or less. Its
// log lines and system-log records are dropped. Aborts when it cannot be made.
app::App& fuzzApp();

// The App's support directory, with its trailing slash.
const std::string& fuzzAppDir();

}  // namespace movralin::fuzz
