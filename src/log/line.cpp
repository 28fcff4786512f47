#include "log/line.h"

#include <ctime>

#include "core/text.h"
#include "core/utf8.h"

namespace movralin::log {
namespace {

void appendHexByte(std::string& out, const char* prefix, unsigned char b) {
  out += prefix;
  appendHex(out, std::string_view(reinterpret_cast<const char*>(&b), 1));
}

// A code point as `digits` hexadecimal digits (4 or 8), high first.
void appendCodePoint(std::string& out, char32_t v, int digits) {
  char bytes[4] = {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                   static_cast<char>(v)};
  appendHex(out, std::string_view(bytes + 4 - digits / 2, static_cast<std::size_t>(digits / 2)));
}

void appendTwo(std::string& out, int v) {
  out.push_back(static_cast<char>('0' + v / 10));
  out.push_back(static_cast<char>('0' + v % 10));
}

}  // namespace

std::string formatTime(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  auto since = t.time_since_epoch();
  auto secs = floor<seconds>(since);
  auto ms = duration_cast<milliseconds>(since - secs).count();
  time_t tt = static_cast<time_t>(secs.count());
  struct tm tm {};
  localtime_r(&tt, &tm);
  std::string out;
  out.reserve(32);
  out += std::to_string(tm.tm_year + 1900);
  out.push_back('-');
  appendTwo(out, tm.tm_mon + 1);
  out.push_back('-');
  appendTwo(out, tm.tm_mday);
  out.push_back('T');
  appendTwo(out, tm.tm_hour);
  out.push_back(':');
  appendTwo(out, tm.tm_min);
  out.push_back(':');
  appendTwo(out, tm.tm_sec);
  out.push_back('.');
  out.push_back(static_cast<char>('0' + ms / 100));
  out.push_back(static_cast<char>('0' + ms / 10 % 10));
  out.push_back(static_cast<char>('0' + ms % 10));
  long off = tm.tm_gmtoff;
  if (off == 0) {
    out.push_back('Z');
  } else {
    out.push_back(off < 0 ? '-' : '+');
    if (off < 0) off = -off;
    long mins = off / 60;
    appendTwo(out, static_cast<int>(mins / 60));
    out.push_back(':');
    appendTwo(out, static_cast<int>(mins % 60));
  }
  return out;
}

bool needsQuoting(std::string_view msg) {
  if (msg.empty()) return true;
  for (size_t i = 0; i < msg.size();) {
    unsigned char b = static_cast<unsigned char>(msg[i]);
    if (b < 0x80) {
      if (b < 0x20 || b == ' ' || b == '=' || b == '"') return true;
      ++i;
      continue;
    }
    utf8::Rune r = utf8::decode(msg, i);
    if (!r.valid || r.value == utf8::kRuneError || !utf8::isPrint(r.value)) return true;
    i += r.size;
  }
  return false;
}

std::string quote(std::string_view msg) {
  std::string out;
  out.reserve(msg.size() + 2);
  out.push_back('"');
  for (size_t i = 0; i < msg.size();) {
    unsigned char b = static_cast<unsigned char>(msg[i]);
    if (b < 0x80) {
      switch (b) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          if (b < 0x20 || b == 0x7F) {
            appendHexByte(out, "\\x", b);
          } else {
            out.push_back(static_cast<char>(b));
          }
      }
      ++i;
      continue;
    }
    utf8::Rune r = utf8::decode(msg, i);
    if (!r.valid) {
      appendHexByte(out, "\\x", b);
    } else if (utf8::isPrint(r.value)) {
      out.append(msg.substr(i, r.size));
    } else if (r.value < 0x10000) {
      out += "\\u";
      appendCodePoint(out, r.value, 4);
    } else {
      out += "\\U";
      appendCodePoint(out, r.value, 8);
    }
    i += r.size;
  }
  out.push_back('"');
  return out;
}

std::string formatLine(std::chrono::system_clock::time_point t, std::string_view levelWord, std::string_view msg) {
  std::string line = "time=";
  line += formatTime(t);
  line += " level=";
  line += levelWord;
  line += " msg=";
  if (needsQuoting(msg)) {
    line += quote(msg);
  } else {
    line += msg;
  }
  line.push_back('\n');
  return line;
}

}  // namespace movralin::log
