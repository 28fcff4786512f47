// Request body parsing for handlers.
#include <nlohmann/json.hpp>

#include "core/text.h"
#include "http/codec.h"
#include "http/pipeline.h"
#include "http/server.h"

namespace movralin::http {

namespace {

// The media type as matched: lower case, parameters cut off, and a vendor
// type "type/x+suffix" taken as "type/suffix".
std::string mediaType(std::string_view contentType) {
  std::string t = toLowerAscii(contentType.substr(0, contentType.find(';')));
  if (auto plus = t.find('+'); plus != std::string::npos) {
    auto slash = t.find('/');
    if (slash != std::string::npos && slash < plus) t = t.substr(0, slash + 1) + t.substr(plus + 1);
  }
  return t;
}

// The body with every declared content coding removed (the last applied is
// listed last, so it is removed first).
Result<std::string> decodedBody(const Context& c, std::size_t limit) {
  std::vector<std::string_view> codings;
  std::string_view declared = c.header("Content-Encoding");
  while (!declared.empty()) {
    auto comma = declared.find(',');
    std::string_view token = trimBlanks(declared.substr(0, comma));
    if (!token.empty() && !equalFoldAscii(token, "identity")) codings.push_back(token);
    if (comma == std::string_view::npos) break;
    declared.remove_prefix(comma + 1);
  }
  std::string body = c.body();
  for (auto it = codings.rbegin(); it != codings.rend(); ++it) {
    auto coding = codingFromToken(*it);
    if (!coding) return fail("unsupported content encoding: " + std::string(*it));
    auto plain = decode(*coding, body, limit);
    if (!plain) return fail(plain.error());
    body = std::move(*plain);
  }
  return body;
}

// Reads one JSON object whose members are all strings, failing at the first
// value of another kind: nothing nested is ever built.
class StringMapReader : public nlohmann::json_sax<nlohmann::json> {
 public:
  std::map<std::string, std::string> out;
  std::string error;

  bool null() override { return notString(); }
  bool boolean(bool) override { return notString(); }
  bool number_integer(number_integer_t) override { return notString(); }
  bool number_unsigned(number_unsigned_t) override { return notString(); }
  bool number_float(number_float_t, const string_t&) override { return notString(); }
  bool binary(binary_t&) override { return notString(); }
  bool string(string_t& v) override {
    if (!inObject_) return notString();
    out[key_] = std::move(v);
    return true;
  }
  bool start_object(std::size_t) override {
    if (inObject_ || done_) return notString();
    inObject_ = true;
    return true;
  }
  bool key(string_t& k) override {
    key_ = std::move(k);
    return true;
  }
  bool end_object() override {
    inObject_ = false;
    done_ = true;
    return true;
  }
  bool start_array(std::size_t) override { return notString(); }
  bool end_array() override { return notString(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    error = "invalid JSON body";
    return false;
  }

 private:
  bool notString() {
    error = inObject_ ? "JSON member " + key_ + " is not a string" : "JSON body is not an object";
    return false;
  }

  bool inObject_ = false;
  bool done_ = false;
  std::string key_;
};

}  // namespace

Result<std::map<std::string, std::string>> parseStringMap(const Context& c, std::size_t decodedLimit) {
  std::string type = mediaType(c.header("Content-Type"));
  if (!type.ends_with("json")) return fail("unsupported content type: " + type);
  auto body = decodedBody(c, decodedLimit);
  if (!body) return fail(body.error());
  StringMapReader reader;
  try {
    if (!nlohmann::json::sax_parse(*body, &reader))
      return fail(reader.error.empty() ? "invalid JSON body" : reader.error);
  } catch (const std::exception& e) {
    return fail(std::string("invalid JSON body: ") + e.what());
  }
  return std::move(reader.out);
}

}  // namespace movralin::http
