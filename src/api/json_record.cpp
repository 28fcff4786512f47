#include "api/json_record.h"

#include <cstring>
#include <limits>
#include <memory>
#include <nlohmann/json.hpp>
#include <utility>

#include "core/text.h"
#include "core/utf8.h"

namespace movralin::api {
namespace {

// A parsed JSON value that keeps every object member in document order,
// duplicates included (the DOM of the JSON library keeps only one).
struct Member;

struct Node {
  enum Type { Null, Bool, Int, Uint, Float, String, Array, Object } type = Null;
  bool b = false;
  std::int64_t i = 0;
  std::uint64_t u = 0;
  std::string s;  // String: the text; Float: the number as written
  std::vector<Node> elems;
  std::vector<Member> members;

  Node() = default;
  Node(Node&&) = default;
  Node& operator=(Node&&) = default;
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;
  ~Node();
};

struct Member {
  std::string key;
  Node value;
};

// A deep tree is taken apart with a work list: freeing it recursively could
// overflow the stack.
Node::~Node() {
  if (elems.empty() && members.empty()) return;
  std::vector<Node> pending;
  auto adopt = [&pending](Node& n) {
    for (Node& e : n.elems) pending.push_back(std::move(e));
    for (Member& m : n.members) pending.push_back(std::move(m.value));
    n.elems.clear();
    n.members.clear();
  };
  adopt(*this);
  while (!pending.empty()) {
    Node n = std::move(pending.back());
    pending.pop_back();
    adopt(n);
  }
}

using json = nlohmann::json;

class NodeBuilder : public nlohmann::json_sax<json> {
 public:
  explicit NodeBuilder(Node& root) : root_(root) {}

  bool null() override { return put(Node{}); }
  bool boolean(bool v) override {
    Node n;
    n.type = Node::Bool;
    n.b = v;
    return put(std::move(n));
  }
  bool number_integer(number_integer_t v) override {
    Node n;
    n.type = Node::Int;
    n.i = v;
    return put(std::move(n));
  }
  bool number_unsigned(number_unsigned_t v) override {
    Node n;
    n.type = Node::Uint;
    n.u = v;
    return put(std::move(n));
  }
  bool number_float(number_float_t, const string_t& raw) override {
    Node n;
    n.type = Node::Float;
    n.s = raw;
    return put(std::move(n));
  }
  bool string(string_t& v) override {
    Node n;
    n.type = Node::String;
    n.s = std::move(v);
    return put(std::move(n));
  }
  bool binary(binary_t&) override { return false; }
  bool start_object(std::size_t) override {
    if (tooDeep()) return false;
    Node n;
    n.type = Node::Object;
    stack_.push_back(put_ref(std::move(n)));
    return true;
  }
  bool key(string_t& k) override {
    pendingKey_ = std::move(k);
    return true;
  }
  bool end_object() override {
    stack_.pop_back();
    return true;
  }
  bool start_array(std::size_t) override {
    if (tooDeep()) return false;
    Node n;
    n.type = Node::Array;
    stack_.push_back(put_ref(std::move(n)));
    return true;
  }
  bool end_array() override {
    stack_.pop_back();
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    error_ = ex.what();
    return false;
  }

  const std::string& error() const { return error_; }

 private:
  bool tooDeep() {
    if (stack_.size() < kMaxJsonDepth) return false;
    error_ = "json: nesting deeper than " + std::to_string(kMaxJsonDepth) + " levels";
    return true;
  }

  bool put(Node n) {
    put_ref(std::move(n));
    return true;
  }
  Node* put_ref(Node n) {
    if (stack_.empty()) {
      root_ = std::move(n);
      return &root_;
    }
    Node* top = stack_.back();
    if (top->type == Node::Array) {
      top->elems.push_back(std::move(n));
      return &top->elems.back();
    }
    top->members.push_back(Member{std::move(pendingKey_), std::move(n)});
    return &top->members.back().value;
  }

  Node& root_;
  std::vector<Node*> stack_;  // pointers stay valid: a container grows only while it is on top
  std::string pendingKey_;
  std::string error_;
};

// Bytes that are not valid UTF-8 become U+FFFD before parsing.
std::string replaceInvalidUtf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    utf8::Rune r = utf8::decode(text, i);
    if (r.valid) {
      out.append(text.substr(i, r.size));
    } else {
      utf8::append(out, utf8::kRuneError);
    }
    i += r.size;
  }
  return out;
}

// The code unit of a "\uXXXX" escape starting at `at`, or -1.
long escapeAt(std::string_view s, size_t at) {
  if (at + 6 > s.size() || s[at] != '\\' || s[at + 1] != 'u') return -1;
  long v = 0;
  for (size_t i = at + 2; i < at + 6; ++i) {
    int h = hexDigitValue(s[i]);
    if (h < 0) return -1;
    v = v * 16 + h;
  }
  return v;
}

// A surrogate escape that is not half of a pair ("\ud800" alone) is valid
// JSON: it is read as U+FFFD, as invalid UTF-8 is.
std::string replaceLoneSurrogates(std::string text) {
  bool inString = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (!inString) {
      inString = c == '"';
      continue;
    }
    if (c == '"') {
      inString = false;
      continue;
    }
    if (c != '\\' || i + 1 >= text.size()) continue;
    long unit = escapeAt(text, i);
    if (unit < 0) {
      ++i;  // some other escape: skip its character
      continue;
    }
    bool high = unit >= 0xD800 && unit <= 0xDBFF;
    bool low = unit >= 0xDC00 && unit <= 0xDFFF;
    long next = high ? escapeAt(text, i + 6) : -1;
    if (high && next >= 0xDC00 && next <= 0xDFFF) {
      i += 11;  // a pair: both escapes stay
    } else {
      if (high || low) text.replace(i, 6, "\\ufffd");
      i += 5;
    }
  }
  return text;
}

Result<Node> parse(std::string_view text) {
  // Only white space may stand around the value: a byte-order mark is
  // refused (the JSON library would skip it).
  if (text.substr(0, 3) == "\xEF\xBB\xBF") return fail("json: invalid byte-order mark before the value");
  std::string clean = replaceLoneSurrogates(replaceInvalidUtf8(text));
  Node root;
  NodeBuilder builder(root);
  bool ok = json::sax_parse(clean, &builder, json::input_format_t::json, true);
  if (!ok) {
    return fail(builder.error().empty() ? std::string("invalid JSON") : builder.error());
  }
  return root;
}

std::string describe(const Node& n) {
  switch (n.type) {
    case Node::Null: return "null";
    case Node::Bool: return "bool";
    case Node::Int: return "number " + std::to_string(n.i);
    case Node::Uint: return "number " + std::to_string(n.u);
    case Node::Float: return "number " + n.s;
    case Node::String: return "string";
    case Node::Array: return "array";
    case Node::Object: return "object";
  }
  return "value";
}

const char* kindName(FieldKind k) {
  switch (k) {
    case FieldKind::Text:
    case FieldKind::OptText: return "string";
    case FieldKind::Int: return "int64";
    case FieldKind::Bool: return "bool";
    case FieldKind::TextList: return "[]string";
    case FieldKind::RecordList: return "[]object";
    case FieldKind::OptRecord: return "object";
  }
  return "value";
}

Error typeError(const Node& n, std::string_view where, FieldKind k) {
  std::string text = "json: cannot unmarshal " + describe(n) + " into field ";
  text += where;
  text += " of type ";
  text += kindName(k);
  return Error{text};
}

const FieldDef* findField(const FieldTable& table, std::string_view key) {
  for (const FieldDef& f : table.fields) {
    if (f.key == key) return &f;
  }
  for (const FieldDef& f : table.fields) {
    if (equalFoldAscii(f.key, key)) return &f;
  }
  return nullptr;
}

Result<void> applyObject(const Node& obj, const FieldTable& table, void* record, const std::string& path);

Result<void> applyField(const FieldDef& f, const Node& v, void* record, const std::string& where) {
  void* m = f.member(record);
  switch (f.kind) {
    case FieldKind::Text:
      if (v.type == Node::Null) return {};
      if (v.type != Node::String) return fail(typeError(v, where, f.kind));
      *static_cast<std::string*>(m) = v.s;
      return {};
    case FieldKind::OptText: {
      auto* o = static_cast<std::optional<std::string>*>(m);
      if (v.type == Node::Null) {
        o->reset();
        return {};
      }
      if (v.type != Node::String) return fail(typeError(v, where, f.kind));
      *o = v.s;
      return {};
    }
    case FieldKind::Int: {
      auto* p = static_cast<std::int64_t*>(m);
      if (v.type == Node::Null) return {};
      if (v.type == Node::Int) {
        *p = v.i;
      } else if (v.type == Node::Uint && v.u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        *p = static_cast<std::int64_t>(v.u);
      } else {
        return fail(typeError(v, where, f.kind));
      }
      return {};
    }
    case FieldKind::Bool:
      if (v.type == Node::Null) return {};
      if (v.type != Node::Bool) return fail(typeError(v, where, f.kind));
      *static_cast<bool*>(m) = v.b;
      return {};
    case FieldKind::TextList: {
      auto* o = static_cast<std::optional<std::vector<std::string>>*>(m);
      if (v.type == Node::Null) {
        o->reset();
        return {};
      }
      if (v.type != Node::Array) return fail(typeError(v, where, f.kind));
      std::vector<std::string> items;
      items.reserve(v.elems.size());
      for (const Node& e : v.elems) {
        if (e.type != Node::String) return fail(typeError(e, where, f.kind));
        items.push_back(e.s);
      }
      *o = std::move(items);
      return {};
    }
    case FieldKind::RecordList: {
      f.clear(m);
      if (v.type == Node::Null) return {};
      if (v.type != Node::Array) return fail(typeError(v, where, f.kind));
      for (size_t i = 0; i < v.elems.size(); ++i) {
        const Node& e = v.elems[i];
        void* elem = f.emplace(m);
        if (e.type == Node::Null) continue;
        if (e.type != Node::Object) return fail(typeError(e, where, f.kind));
        if (auto r = applyObject(e, *f.nested(), elem, where); !r) return r;
      }
      return {};
    }
    case FieldKind::OptRecord: {
      if (v.type == Node::Null) {
        f.clear(m);
        return {};
      }
      if (v.type != Node::Object) return fail(typeError(v, where, f.kind));
      void* inner = f.at(m, 0);
      if (inner == nullptr) inner = f.emplace(m);
      return applyObject(v, *f.nested(), inner, where);
    }
  }
  return {};
}

Result<void> applyObject(const Node& obj, const FieldTable& table, void* record, const std::string& path) {
  for (const auto& [key, value] : obj.members) {
    const FieldDef* f = findField(table, key);
    if (f == nullptr) continue;
    std::string where = path.empty() ? std::string(f->key) : path + "." + std::string(f->key);
    if (auto r = applyField(*f, value, record, where); !r) return r;
  }
  return {};
}

}  // namespace

Result<void> readRecord(std::string_view text, const FieldTable& table, void* record) {
  auto root = parse(text);
  if (!root) return fail(root.error());
  if (root->type == Node::Null) return {};
  if (root->type != Node::Object) {
    return fail("json: cannot unmarshal " + describe(*root) + " into a record of type object");
  }
  return applyObject(*root, table, record, "");
}

void appendJsonString(std::string& out, std::string_view s) {
  out.push_back('"');
  for (size_t i = 0; i < s.size();) {
    unsigned char b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      switch (b) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\t': out += "\\t"; break;
        case '\n': out += "\\n"; break;
        case '\f': out += "\\f"; break;
        case '\r': out += "\\r"; break;
        case '<': out += "\\u003c"; break;
        case '>': out += "\\u003e"; break;
        case '&': out += "\\u0026"; break;
        default:
          if (b < 0x20) {
            out += "\\u00";
            appendHex(out, std::string_view(reinterpret_cast<const char*>(&b), 1));
          } else {
            out.push_back(static_cast<char>(b));
          }
      }
      ++i;
      continue;
    }
    utf8::Rune r = utf8::decode(s, i);
    if (!r.valid) {
      out += "\\ufffd";
    } else if (r.value == 0x2028) {
      out += "\\u2028";
    } else if (r.value == 0x2029) {
      out += "\\u2029";
    } else {
      out.append(s.substr(i, r.size));
    }
    i += r.size;
  }
  out.push_back('"');
}

namespace {

void writeInto(std::string& out, const FieldTable& table, const void* record) {
  out.push_back('{');
  bool first = true;
  void* rec = const_cast<void*>(record);  // members are only read
  for (const FieldDef& f : table.fields) {
    if (!first) out.push_back(',');
    first = false;
    appendJsonString(out, f.key);
    out.push_back(':');
    void* m = f.member(rec);
    switch (f.kind) {
      case FieldKind::Text: appendJsonString(out, *static_cast<const std::string*>(m)); break;
      case FieldKind::OptText: {
        const auto& o = *static_cast<const std::optional<std::string>*>(m);
        if (o) {
          appendJsonString(out, *o);
        } else {
          out += "null";
        }
        break;
      }
      case FieldKind::Int: out += std::to_string(*static_cast<const std::int64_t*>(m)); break;
      case FieldKind::Bool: out += *static_cast<const bool*>(m) ? "true" : "false"; break;
      case FieldKind::TextList: {
        const auto& o = *static_cast<const std::optional<std::vector<std::string>>*>(m);
        if (!o) {
          out += "null";
          break;
        }
        out.push_back('[');
        for (size_t i = 0; i < o->size(); ++i) {
          if (i > 0) out.push_back(',');
          appendJsonString(out, (*o)[i]);
        }
        out.push_back(']');
        break;
      }
      case FieldKind::RecordList: {
        size_t n = f.count(m);
        out.push_back('[');
        for (size_t i = 0; i < n; ++i) {
          if (i > 0) out.push_back(',');
          writeInto(out, *f.nested(), f.at(m, i));
        }
        out.push_back(']');
        break;
      }
      case FieldKind::OptRecord: {
        void* inner = f.at(m, 0);
        if (inner == nullptr) {
          out += "null";
        } else {
          writeInto(out, *f.nested(), inner);
        }
        break;
      }
    }
  }
  out.push_back('}');
}

}  // namespace

std::string writeRecord(const FieldTable& table, const void* record) {
  std::string out;
  out.reserve(256);
  writeInto(out, table, record);
  return out;
}

}  // namespace movralin::api
