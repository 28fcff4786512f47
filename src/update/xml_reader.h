// A small reader for the machine-written XML of an installer package's table
// of contents: elements, attributes, character data with the predefined and
// numeric entities, CDATA, comments and processing instructions; document
// type declarations are refused. Element names are kept without their
// prefix. Nesting is limited to 64 levels and a document to 100,000
// elements.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"

namespace movralin::update {

struct XmlNode {
  std::string name;
  std::vector<std::pair<std::string, std::string>> attrs;
  std::string text;
  std::vector<XmlNode> children;

  const std::string* attr(std::string_view key) const {
    for (const auto& a : attrs) {
      if (a.first == key) return &a.second;
    }
    return nullptr;
  }
  std::vector<const XmlNode*> all(std::string_view n) const {
    std::vector<const XmlNode*> out;
    for (const auto& c : children) {
      if (c.name == n) out.push_back(&c);
    }
    return out;
  }
};

// The document's root element, or an error naming the problem and its byte
// offset ("unterminated markup at byte 17").
Result<XmlNode> readXml(std::string_view text);

}  // namespace movralin::update
