// The key=value text line of one log record:
//   time=2024-03-05T14:07:09.123+01:00 level=INFO msg="Starting the daemon (v2.2.3).."
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace movralin::log {

// Local time with milliseconds (truncated) and the UTC offset, or Z.
std::string formatTime(std::chrono::system_clock::time_point t);

// Whether the message must be written in quotes.
bool needsQuoting(std::string_view msg);

// The message in quotes with its escapes.
std::string quote(std::string_view msg);

// One whole line, ending in a line feed.
std::string formatLine(std::chrono::system_clock::time_point t, std::string_view levelWord, std::string_view msg);

}  // namespace movralin::log
