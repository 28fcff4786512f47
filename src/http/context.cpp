#include <ctime>

#include "core/text.h"
#include "http/pipeline.h"
#include "http/server.h"

namespace movralin::http {

Context::Context(std::string method, std::string target, Headers headers, std::string body)
    : method_(std::move(method)), target_(std::move(target)), headers_(std::move(headers)), body_(std::move(body)) {}

std::string_view Context::path() const {
  std::string_view t = target_;
  t = t.substr(0, t.find('?'));
  // The absolute form ("http://host:port/path"), which servers must accept:
  // the path is what follows the authority ("/" when there is none).
  for (std::string_view scheme : {"http://", "https://"}) {
    if (t.size() >= scheme.size() && equalFoldAscii(t.substr(0, scheme.size()), scheme)) {
      std::string_view rest = t.substr(scheme.size());
      auto slash = rest.find('/');
      return slash == std::string_view::npos ? std::string_view("/") : rest.substr(slash);
    }
  }
  return t;
}

std::string_view Context::header(std::string_view name) const {
  for (const auto& [k, v] : headers_) {
    if (equalFoldAscii(k, name)) return v;
  }
  return {};
}

void Context::set(std::string_view name, std::string_view value) {
  for (auto it = responseHeaders_.begin(); it != responseHeaders_.end(); ++it) {
    if (equalFoldAscii(it->first, name)) {
      it->second.assign(value);
      // Later fields of the same name go: set() replaces them all.
      for (auto rest = it + 1; rest != responseHeaders_.end();) {
        rest = equalFoldAscii(rest->first, name) ? responseHeaders_.erase(rest) : rest + 1;
      }
      return;
    }
  }
  if (responseHeaders_.empty()) responseHeaders_.reserve(6);  // what the stages and a handler set
  responseHeaders_.emplace_back(std::string(name), std::string(value));
}

void Context::remove(std::string_view name) {
  std::erase_if(responseHeaders_, [&](const auto& f) { return equalFoldAscii(f.first, name); });
}

std::string_view Context::responseHeader(std::string_view name) const {
  for (const auto& [k, v] : responseHeaders_) {
    if (equalFoldAscii(k, name)) return v;
  }
  return {};
}

void Context::sendJSON(std::string json) {
  set("Content-Type", "application/json");
  send(std::move(json));
}

Error badRequest() { return Error{"Bad Request"}; }

bool knownMethod(std::string_view m) {
  static constexpr std::string_view kKnown[] = {"GET",     "HEAD",    "POST",  "PUT",  "DELETE",
                                                "CONNECT", "OPTIONS", "TRACE", "PATCH"};
  for (auto k : kKnown) {
    if (m == k) return true;
  }
  return false;
}

std::string normalisePath(std::string_view path) {
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  return toLowerAscii(path);
}

std::string htmlEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    switch (ch) {
      case '&': out += "&amp;"; break;
      case '\'': out += "&#39;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      default: out += ch;
    }
  }
  return out;
}

std::string httpDate(std::chrono::system_clock::time_point t) {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[40];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday], tm.tm_mday,
                kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

void addVary(Context& c, std::string_view value, std::string_view sep) {
  std::string_view old = c.responseHeader("Vary");
  if (old.empty()) {
    c.set("Vary", value);
  } else {
    std::string joined;
    joined.reserve(old.size() + sep.size() + value.size());
    joined.append(old).append(sep).append(value);
    c.set("Vary", joined);
  }
}

}  // namespace movralin::http
