// Query maps: records turned into key/value pairs and encoded into a URL's
// query the way HTML forms are.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "api/json_record.h"
#include "core/error.h"

namespace movralin::api {

// Keys in ascending byte order (std::string compares bytes as unsigned).
using QueryMap = std::map<std::string, std::string>;

// Form escaping: ASCII letters, digits and "-_.~" stay, a space becomes
// "+", every other byte "%XX" with upper-case hexadecimal digits.
std::string formEscape(std::string_view s);

// "k1=v1&k2=v2" in key order, keys and values form-escaped; empty for an
// empty map. Empty values keep their "=".
std::string encodeQuery(const QueryMap& query);

// One entry per field of a record whose fields are all texts, keyed by the
// field's JSON key; empty texts included. Any other kind of field fails.
Result<QueryMap> obj2dict(const FieldTable& table, const void* record);

template <class R>
Result<QueryMap> obj2dict(const R& record) {
  return obj2dict(R::table(), &record);
}

}  // namespace movralin::api
