// The local control API: enable, disable (with the portal's password) and
// status, under the route group "/api".
#include <ctime>

#include "app/app.h"
#include "app/password.h"
#include "core/text.h"
#include "core/version.h"
#include "http/server.h"

namespace movralin::app {
namespace {

// A browser page of any site may send requests to 127.0.0.1. A switching
// request is taken only without an Origin header (the desktop interface,
// command-line clients) or from a loopback web origin: http or https with
// the host localhost, *.localhost, 127.0.0.0/8 or [::1], any port. "null"
// (sandboxed frames, file: and data: pages) and every other origin are
// refused.

bool isLoopbackHost(std::string_view host) {
  std::string h = toLowerAscii(host);
  if (h == "localhost" || (h.size() > 10 && h.compare(h.size() - 10, 10, ".localhost") == 0)) return true;
  if (h == "[::1]") return true;
  // 127.0.0.0/8 in dotted decimal.
  int parts = 0;
  size_t i = 0;
  int first = -1;
  while (i <= h.size()) {
    size_t j = h.find('.', i);
    if (j == std::string::npos) j = h.size();
    std::string_view part(h.data() + i, j - i);
    if (part.empty() || part.size() > 3) return false;
    int v = 0;
    for (char ch : part) {
      if (ch < '0' || ch > '9') return false;
      v = v * 10 + (ch - '0');
    }
    if (v > 255) return false;
    if (parts == 0) first = v;
    ++parts;
    i = j + 1;
  }
  return parts == 4 && first == 127;
}

// "http://host[:port]" or "https://host[:port]" with a loopback host; an
// origin has no path.
bool isLoopbackOrigin(std::string_view origin) {
  std::string_view rest;
  if (origin.substr(0, 7) == "http://") {
    rest = origin.substr(7);
  } else if (origin.substr(0, 8) == "https://") {
    rest = origin.substr(8);
  } else {
    return false;
  }
  std::string_view host = rest;
  std::string_view port;
  if (!host.empty() && host.front() == '[') {
    size_t close = host.find(']');
    if (close == std::string_view::npos) return false;
    port = host.substr(close + 1);
    host = host.substr(0, close + 1);
  } else if (size_t colon = host.find(':'); colon != std::string_view::npos) {
    port = host.substr(colon);
    host = host.substr(0, colon);
  }
  if (!port.empty()) {
    if (port.size() < 2 || port.size() > 6 || port.front() != ':') return false;
    for (char ch : port.substr(1))
      if (ch < '0' || ch > '9') return false;
  }
  return isLoopbackHost(host);
}

bool maySwitch(const http::Context& c) {
  bool sawOrigin = false;
  for (const auto& [name, value] : c.headers()) {
    if (!equalFoldAscii(name, "Origin")) continue;
    if (sawOrigin || !isLoopbackOrigin(value)) return false;  // more than one is refused too
    sawOrigin = true;
  }
  return true;
}

http::Handler refuseForeignOrigins(http::Handler next) {
  return [next = std::move(next)](http::Context& c) -> Result<void> {
    if (!maySwitch(c)) {
      c.status(403);
      c.send("Forbidden");
      return {};
    }
    return next(c);
  };
}

constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

void appendBool(std::string& out, const char* key, bool v, bool comma = true) {
  out += '"';
  out += key;
  out += "\":";
  out += v ? "true" : "false";
  if (comma) out += ',';
}

}  // namespace

// "02 Jan 06 15:04 MST": the time in the local zone, or the zero time in UTC.
std::string formatLastSync(bool set, std::chrono::system_clock::time_point t) {
  if (!set) return "01 Jan 01 00:00 UTC";
  time_t tt = std::chrono::system_clock::to_time_t(t);
  struct tm tm {};
  localtime_r(&tt, &tm);
  char buf[64];
  snprintf(buf, sizeof buf, "%02d %s %02d %02d:%02d %s", tm.tm_mday, kMonths[tm.tm_mon], tm.tm_year % 100, tm.tm_hour,
           tm.tm_min, tm.tm_zone != nullptr ? tm.tm_zone : "UTC");
  return buf;
}

void App::routes(http::Group& group) {
  group.post("/enable", refuseForeignOrigins([this](http::Context& c) { return enable(c); }));
  group.post("/disable", refuseForeignOrigins([this](http::Context& c) { return disable(c); }));
  group.get("/status", [this](http::Context& c) { return status(c); });
}

Result<void> App::enable(http::Context&) {
  logger->Info("Enable request received");
  return Enable(false);
}

Result<void> App::disable(http::Context& c) {
  logger->Info("Disable request received");
  auto body = http::parseStringMap(c);
  if (!body) return fail(http::badRequest());
  auto pass = body->find("pass");
  if (pass == body->end()) return fail(http::badRequest());
  std::string dp = conf->read([](const api::Config& cfg) { return cfg.DP; });
  if (!dp.empty() && !rightPassword(pass->second, dp)) {
    c.status(400);
    c.send("Bad Request");
    return {};
  }
  return Disable(DisableReasonUser);
}

// Weighs a password when the throttle lets it; one that it refuses, or that
// is still waiting when the App goes away, counts as wrong.
bool App::rightPassword(const std::string& pass, const std::string& digest) {
  auto now = PasswordThrottle::Clock::now();
  auto at = passwordThrottle->admit(now);
  if (!at) return false;
  if (*at > now && !sleepFor(std::chrono::ceil<Duration>(*at - now))) return false;
  bool right = equalConstantTime(hashPass(pass), digest);
  if (passwordThrottle->record(right)) logger->Error("Too many wrong passwords, slowing down disable requests");
  return right;
}

Result<void> App::status(http::Context& c) {
  if (checkStatusCnt.load() == 0) serverActive = IsActive().value_or(false);
  auto next = getNextVersion();
  std::int64_t reason = disabledBy.load();
  bool smartCache = conf->read([](const api::Config& cfg) { return cfg.IsSmartcacheEnabled == 1; });

  std::string doc = "{";
  appendBool(doc, "active", serverActive.load());
  doc += "\"disableReason\":" + std::to_string(reason) + ",";
  appendBool(doc, "disabling", disabling.load());
  appendBool(doc, "enabled", reason == DisableReasonNone);
  appendBool(doc, "enabling", enabling.load());
  doc += "\"lastSync\":";
  api::appendJsonString(doc, formatLastSync(lastSyncSet(), lastSyncTime()));
  doc += ",\"nextVersion\":";
  api::appendJsonString(doc, next ? *next : std::string("Failed to fetch"));
  doc += ',';
  appendBool(doc, "smartCache", smartCache);
  doc += "\"version\":";
  api::appendJsonString(doc, kVersion);
  doc += '}';
  c.status(200);
  c.sendJSON(std::move(doc));
  return {};
}

Result<void> App::handleAPIError(http::Context&, const Error& err) {
  logger->Errorf("API error: %s", err.text);
  return fail(err);
}

}  // namespace movralin::app
