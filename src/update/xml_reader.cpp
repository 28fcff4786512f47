/*
 * Parses a small subset of XML into an XmlNode tree by recursive descent over a string_view, with
 * pos_ as the single cursor that all methods share. document() skips a UTF-8 byte-order mark and
 * any comments or processing instructions around one root element, refuses document type
 * declarations, and requires the input to end after the root. element() reads a tag's attributes,
 * then collects the element's character data, entities and CDATA into its text, recursing into
 * child elements; element names lose their namespace prefix. Errors report the byte offset
 * reached, and both nesting depth and element count are capped.
 */
#include "update/xml_reader.h"

#include <cstddef>
#include <cstdint>

#include "core/format.h"
#include "core/text.h"

namespace movralin::update {
namespace {

// The root is depth 1, so 64 levels may nest; this also bounds the recursion of element() and of
// callers that walk the tree.
constexpr int kMaxXmlDepth = 64;
// Counts every element below the root across the whole document, not per parent.
constexpr std::size_t kMaxXmlElements = 100000;

class XmlReader {
 public:
  explicit XmlReader(std::string_view s) : s_(s) {}

  Result<XmlNode> document() {
    // Only a UTF-8 byte-order mark is skipped; no other encoding is detected.
    if (s_.substr(0, 3) == "\xEF\xBB\xBF") pos_ = 3;
    if (auto r = misc(); !r) return fail(r.error());
    if (!at("<")) return fail(err("no root element"));
    XmlNode root;
    if (auto r = element(root, 1); !r) return fail(r.error());
    if (auto r = misc(); !r) return fail(r.error());
    if (pos_ != s_.size()) return fail(err("content after the root element"));
    return root;
  }

 private:
  // Offsets count from the start of the input, including any skipped byte-order mark.
  std::string err(std::string_view what) const { return format("%s at byte %d", what, pos_); }
  bool at(std::string_view t) const { return s_.substr(pos_, t.size()) == t; }
  static bool space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
  void skipSpace() {
    while (pos_ < s_.size() && space(s_[pos_])) ++pos_;
  }

  Result<void> skipPast(std::string_view end) {
    std::size_t e = s_.find(end, pos_);
    if (e == std::string_view::npos) return fail(err("unterminated markup"));
    pos_ = e + end.size();
    return {};
  }

  // White space, comments and processing instructions outside the root.
  Result<void> misc() {
    for (;;) {
      skipSpace();
      if (at("<?")) {
        if (auto r = skipPast("?>"); !r) return r;
      } else if (at("<!--")) {
        if (auto r = skipPast("-->"); !r) return r;
      } else if (at("<!")) {
        // Any other <! outside the root, such as a DOCTYPE, is refused, so entities can never be
        // declared.
        return fail(err("document type declarations are not allowed"));
      } else {
        return {};
      }
    }
  }

  Result<std::string> name() {
    std::size_t start = pos_;
    // Names end at white space or a markup character; other bytes, non-ASCII ones included, are
    // kept as they are, and an empty name is an error.
    while (pos_ < s_.size() && !space(s_[pos_]) && s_[pos_] != '/' && s_[pos_] != '>' && s_[pos_] != '=' &&
           s_[pos_] != '<' && s_[pos_] != '"' && s_[pos_] != '\'' && s_[pos_] != '&') {
      ++pos_;
    }
    if (pos_ == start) return fail(err("name expected"));
    return std::string(s_.substr(start, pos_ - start));
  }

  // Drops everything up to the first colon, so ds:KeyInfo becomes KeyInfo; the prefix is not
  // resolved to a namespace.
  static std::string localName(const std::string& n) {
    auto colon = n.find(':');
    return colon == std::string::npos ? n : n.substr(colon + 1);
  }

  // Encodes a code point that entity() has limited to 1..0x10FFFF without surrogates; for example,
  // 0xE9 becomes C3 A9.
  static void appendUtf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }

  // Decodes the entity at pos_ ('&' ... ';') into out.
  Result<void> entity(std::string& out) {
    std::size_t semi = s_.find(';', pos_);
    // The ';' must lie within 12 bytes of the '&', which caps a reference at 11 characters: enough
    // for &#x10FFFF; and the named entities.
    if (semi == std::string_view::npos || semi - pos_ > 12) return fail(err("bad entity"));
    std::string_view e = s_.substr(pos_ + 1, semi - pos_ - 1);
    pos_ = semi + 1;
    if (e == "lt")
      out += '<';
    else if (e == "gt")
      out += '>';
    else if (e == "amp")
      out += '&';
    else if (e == "quot")
      out += '"';
    else if (e == "apos")
      out += '\'';
    else if (e.size() >= 2 && e[0] == '#') {
      // Only a lowercase x marks hexadecimal; in decimal, the d > 9 test refuses the letters a to
      // f.
      bool hex = e[1] == 'x';
      std::string_view digits = e.substr(hex ? 2 : 1);
      if (digits.empty()) return fail(err("bad character reference"));
      std::uint32_t cp = 0;
      for (char c : digits) {
        int d = hexDigitValue(c);
        if (d < 0 || (!hex && d > 9)) return fail(err("bad character reference"));
        cp = cp * (hex ? 16 : 10) + static_cast<std::uint32_t>(d);
        // Checked after each digit, so cp never exceeds 0x10FFFF * 16 + 15 and cannot overflow 32
        // bits.
        if (cp > 0x10FFFF) return fail(err("bad character reference"));
      }
      // NUL and UTF-16 surrogate halves are refused, as XML does not allow them as characters.
      if (cp == 0 || (cp >= 0xD800 && cp <= 0xDFFF)) return fail(err("bad character reference"));
      appendUtf8(out, cp);
    } else {
      return fail(err("unknown entity"));
    }
    return {};
  }

  Result<void> element(XmlNode& node, int depth) {
    if (depth > kMaxXmlDepth) return fail(err("elements nested too deeply"));
    // Callers arrive here only with pos_ on '<'.
    ++pos_;  // '<'
    auto qname = name();
    if (!qname) return fail(qname.error());
    node.name = localName(*qname);
    for (;;) {
      skipSpace();
      if (at("/>")) {
        pos_ += 2;
        return {};
      }
      if (at(">")) {
        ++pos_;
        break;
      }
      auto key = name();
      if (!key) return fail(key.error());
      skipSpace();
      if (!at("=")) return fail(err("'=' expected"));
      ++pos_;
      skipSpace();
      if (pos_ >= s_.size() || (s_[pos_] != '"' && s_[pos_] != '\'')) return fail(err("quoted value expected"));
      char quote = s_[pos_++];
      std::string value;
      for (;;) {
        if (pos_ >= s_.size()) return fail(err("unterminated attribute value"));
        char c = s_[pos_];
        if (c == quote) break;
        if (c == '<') return fail(err("'<' in attribute value"));
        if (c == '&') {
          if (auto r = entity(value); !r) return r;
        } else {
          value += c;
          ++pos_;
        }
      }
      ++pos_;
      // Duplicates are detected on the full attribute name, prefix included, before the value is
      // stored.
      if (node.attr(*key) != nullptr) return fail(err("duplicate attribute"));
      node.attrs.emplace_back(std::move(*key), std::move(value));
    }
    // Content up to the matching end tag.
    for (;;) {
      if (pos_ >= s_.size()) return fail(err("unexpected end of document"));
      char c = s_[pos_];
      if (c == '&') {
        if (auto r = entity(node.text); !r) return r;
      } else if (c != '<') {
        node.text += c;
        ++pos_;
      } else if (at("</")) {
        pos_ += 2;
        auto end = name();
        if (!end) return fail(end.error());
        // The end tag is compared with the full start name, prefix included, although the node
        // keeps only the local name.
        if (*end != *qname) return fail(err("mismatched end tag"));
        skipSpace();
        if (!at(">")) return fail(err("'>' expected"));
        ++pos_;
        return {};
      } else if (at("<!--")) {
        if (auto r = skipPast("-->"); !r) return r;
      } else if (at("<![CDATA[")) {
        std::size_t start = pos_ + 9;
        std::size_t e = s_.find("]]>", start);
        if (e == std::string_view::npos) return fail(err("unterminated CDATA section"));
        node.text.append(s_.substr(start, e - start));
        pos_ = e + 3;
      } else if (at("<?")) {
        if (auto r = skipPast("?>"); !r) return r;
      } else if (at("<!")) {
        return fail(err("unexpected declaration"));
      } else {
        if (++elements_ > kMaxXmlElements) return fail(err("too many elements"));
        node.children.emplace_back();
        if (auto r = element(node.children.back(), depth + 1); !r) return r;
      }
    }
  }

  std::string_view s_;
  std::size_t pos_ = 0;
  std::size_t elements_ = 0;
};

}  // namespace

// Each call uses a fresh reader, so no position or element count carries over between documents.
Result<XmlNode> readXml(std::string_view text) { return XmlReader(text).document(); }

}  // namespace movralin::update
