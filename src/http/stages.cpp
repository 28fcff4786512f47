// The compression and CORS stages.
#include "http/codec.h"
#include "http/pipeline.h"
#include "http/server.h"

namespace movralin::http {

namespace {

constexpr std::size_t kMinCompressSize = 200;

// A token counts when it stands at the start of the value or right after a
// blank, and is followed by the end of the value or a comma. Quality values
// are not read: "gzip;q=1" does not count.
bool acceptsToken(std::string_view value, std::string_view token) {
  for (auto pos = value.find(token); pos != std::string_view::npos; pos = value.find(token, pos + 1)) {
    std::size_t end = pos + token.size();
    bool startOk = pos == 0 || value[pos - 1] == ' ';
    bool endOk = end == value.size() || value[end] == ',';
    if (startOk && endOk) return true;
  }
  return false;
}

bool compressibleType(std::string_view type) {
  static constexpr std::string_view kPrefixes[] = {"text/",        "application/", "image/svg",
                                                   "image/x-icon", "font/",        "multipart/"};
  for (auto p : kPrefixes) {
    if (type.starts_with(p)) return true;
  }
  return false;
}

}  // namespace

Middleware compression() {
  return [](Context& c, const Next& next) -> Result<void> {
    if (auto r = next(); !r) return r;
    if (!c.responseHeader("Content-Encoding").empty() || c.responseBody().size() < kMinCompressSize) return {};
    std::string_view type = c.responseHeader("Content-Type");
    if (!compressibleType(type.empty() ? kTextPlain : type)) return {};
    std::string_view accept = c.header("Accept-Encoding");
    for (Coding coding : {Coding::Brotli, Coding::Gzip, Coding::Deflate}) {
      if (!acceptsToken(accept, codingToken(coding))) continue;
      auto packed = encode(coding, c.responseBody());
      if (!packed) return {};  // the answer goes out as it is
      c.send(std::move(*packed));
      c.set("Content-Encoding", codingToken(coding));
      addVary(c, "Accept-Encoding", ",");
      return {};
    }
    return {};
  };
}

Middleware cors() {
  return [](Context& c, const Next& next) -> Result<void> {
    if (c.method() != "OPTIONS") {
      addVary(c, "Origin", ", ");
      c.set("Access-Control-Allow-Origin", "*");
      return next();
    }
    addVary(c, "Origin", ", ");
    addVary(c, "Access-Control-Request-Method", ", ");
    addVary(c, "Access-Control-Request-Headers", ", ");
    c.set("Access-Control-Allow-Origin", "*");
    c.set("Access-Control-Allow-Methods", "GET,POST,HEAD,PUT,DELETE,PATCH");
    if (auto h = c.header("Access-Control-Request-Headers"); !h.empty()) c.set("Access-Control-Allow-Headers", h);
    c.status(204);
    return {};
  };
}

}  // namespace movralin::http
