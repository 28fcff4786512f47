#include "api/query.h"

#include "core/text.h"

namespace movralin::api {

std::string formEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      appendHex(out, std::string_view(reinterpret_cast<const char*>(&c), 1), /*upper=*/true);
    }
  }
  return out;
}

std::string encodeQuery(const QueryMap& query) {
  std::string out;
  for (const auto& [key, value] : query) {
    if (!out.empty()) out.push_back('&');
    out += formEscape(key);
    out.push_back('=');
    out += formEscape(value);
  }
  return out;
}

Result<QueryMap> obj2dict(const FieldTable& table, const void* record) {
  QueryMap out;
  void* rec = const_cast<void*>(record);  // members are only read
  for (const FieldDef& f : table.fields) {
    if (f.kind != FieldKind::Text) {
      return fail("cannot use field \"" + std::string(f.key) + "\" as a query value: it is not a text");
    }
    out[std::string(f.key)] = *static_cast<const std::string*>(f.member(rec));
  }
  return out;
}

}  // namespace movralin::api
