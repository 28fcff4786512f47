// The local control API: enable, disable (with the portal's password) and
// status, under the route group "/api".
#include <ctime>

#include "app/app.h"
#include "app/utils/hash_pass.h"
#include "http/server.h"

namespace movralin::app {
namespace {

// A browser page may send requests to 127.0.0.1 from any site. A switching
// request that names a web origin (http or https) whose host is not a
// loopback name or address is refused; requests without Origin (the desktop
// interface, command-line clients), with "null" or with non-web origins pass.
bool isLoopbackHost(std::string_view host) {
  auto lower = [](std::string_view s) {
    std::string out(s);
    for (char& ch : out) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return out;
  };
  std::string h = lower(host);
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

bool foreignWebOrigin(std::string_view origin) {
  std::string_view rest;
  if (origin.substr(0, 7) == "http://") {
    rest = origin.substr(7);
  } else if (origin.substr(0, 8) == "https://") {
    rest = origin.substr(8);
  } else {
    return false;  // absent, "null" or not a web origin
  }
  std::string_view host = rest.substr(0, rest.find('/'));
  if (!host.empty() && host.front() == '[') {
    host = host.substr(0, host.find(']') == std::string_view::npos ? host.size() : host.find(']') + 1);
  } else {
    host = host.substr(0, host.find(':'));
  }
  return !isLoopbackHost(host);
}

http::Handler refuseForeignOrigins(http::Handler next) {
  return [next = std::move(next)](http::Context& c) -> Result<void> {
    if (foreignWebOrigin(c.header("Origin"))) {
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
  if (!dp.empty() && !equalConstantTime(hashPass(pass->second), dp)) {
    c.status(400);
    c.send("Bad Request");
    return {};
  }
  return Disable(DisableReasonUser);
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
