// Table-driven JSON reading and writing of flat records (the configuration
// record and the portal payloads). A record type R lists its fields once, in
// `static const FieldTable& table()`, built with `field<R, &R::Member>("key")`;
// the same table drives both directions.
//
// Reading: one JSON value (an object, or null for the zero record); keys match
// exactly or else without regard to ASCII letter case; unknown keys are
// skipped; a null leaves a text, integer or bool unchanged and makes a list or
// optional member absent; the last occurrence of a key decides; a value of the
// wrong kind fails the whole read. Integers must be written without fraction
// or exponent and fit in 64 signed bits. Arrays and objects nested deeper than
// kMaxJsonDepth fail the read ("json: nesting deeper than 512 levels").
//
// Writing: one compact line, every field in table order, texts with the
// HTML-safe escapes (\u003c \u003e \u0026 \u2028 \u2029) and each byte of
// invalid UTF-8 as \ufffd, absent lists as null.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core/error.h"

namespace movralin::api {

inline constexpr std::size_t kMaxJsonDepth = 512;

enum class FieldKind { Text, OptText, Int, Bool, TextList, RecordList, OptRecord };

struct FieldTable;

struct FieldDef {
  std::string_view key;
  FieldKind kind;
  void* (*member)(void* record);                  // address of the member in a record
  const FieldTable* (*nested)() = nullptr;        // RecordList / OptRecord: the element's table
  void* (*emplace)(void* member) = nullptr;       // RecordList: append a zero element; OptRecord: engage
  size_t (*count)(const void* member) = nullptr;  // RecordList: number of elements
  void* (*at)(void* member, size_t i) = nullptr;  // RecordList: element i; OptRecord: the value or nullptr
  void (*clear)(void* member) = nullptr;          // RecordList / OptRecord: make empty or absent
};

struct FieldTable {
  std::span<const FieldDef> fields;
};

namespace detail {

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {
  using type = T;
};
template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {
  using type = T;
};

template <class T>
constexpr FieldKind kindOf() {
  if constexpr (std::is_same_v<T, std::string>) {
    return FieldKind::Text;
  } else if constexpr (std::is_same_v<T, std::optional<std::string>>) {
    return FieldKind::OptText;
  } else if constexpr (std::is_same_v<T, std::int64_t>) {
    return FieldKind::Int;
  } else if constexpr (std::is_same_v<T, bool>) {
    return FieldKind::Bool;
  } else if constexpr (std::is_same_v<T, std::optional<std::vector<std::string>>>) {
    return FieldKind::TextList;
  } else if constexpr (IsVector<T>::value) {
    return FieldKind::RecordList;
  } else {
    static_assert(IsOptional<T>::value, "unsupported field type");
    return FieldKind::OptRecord;
  }
}

template <class M>
struct MemberType;
template <class C, class T>
struct MemberType<T C::*> {
  using type = T;
};

}  // namespace detail

// One row of a record's table: the JSON key and the member it fills.
template <class R, auto M>
constexpr FieldDef field(std::string_view key) {
  using T = typename detail::MemberType<decltype(M)>::type;
  FieldDef f{key, detail::kindOf<T>(), [](void* r) -> void* { return &(static_cast<R*>(r)->*M); }};
  if constexpr (detail::kindOf<T>() == FieldKind::RecordList) {
    using E = typename detail::IsVector<T>::type;
    f.nested = []() { return &E::table(); };
    f.emplace = [](void* m) -> void* { return &static_cast<T*>(m)->emplace_back(); };
    f.count = [](const void* m) { return static_cast<const T*>(m)->size(); };
    f.at = [](void* m, size_t i) -> void* { return &(*static_cast<T*>(m))[i]; };
    f.clear = [](void* m) { static_cast<T*>(m)->clear(); };
  } else if constexpr (detail::kindOf<T>() == FieldKind::OptRecord) {
    using E = typename detail::IsOptional<T>::type;
    f.nested = []() { return &E::table(); };
    f.emplace = [](void* m) -> void* { return &static_cast<T*>(m)->emplace(); };
    f.at = [](void* m, size_t) -> void* {
      auto* o = static_cast<T*>(m);
      return o->has_value() ? &**o : nullptr;
    };
    f.clear = [](void* m) { static_cast<T*>(m)->reset(); };
  }
  return f;
}

// Reads `text` into `record` (which the caller has zeroed) by the table.
Result<void> readRecord(std::string_view text, const FieldTable& table, void* record);
// Writes `record` by the table.
std::string writeRecord(const FieldTable& table, const void* record);

template <class R>
Result<R> readJson(std::string_view text) {
  R r{};
  if (auto res = readRecord(text, R::table(), &r); !res) return fail(res.error());
  return r;
}

template <class R>
std::string writeJson(const R& r) {
  return writeRecord(R::table(), &r);
}

// Appends `s` as a JSON string with the escapes above.
void appendJsonString(std::string& out, std::string_view s);

}  // namespace movralin::api
