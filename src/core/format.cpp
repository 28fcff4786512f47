#include "core/format.h"

namespace movralin {

void FmtArg::appendTo(std::string& out) const {
  if (isInt_) {
    out += std::to_string(int_);
  } else {
    out.append(text_.data(), text_.size());
  }
}

std::string formatArgs(std::string_view fmt, std::initializer_list<FmtArg> args) {
  std::string out;
  out.reserve(fmt.size() + 32);
  auto next = args.begin();
  for (size_t i = 0; i < fmt.size(); ++i) {
    char c = fmt[i];
    if (c != '%' || i + 1 == fmt.size()) {
      out.push_back(c);
      continue;
    }
    char verb = fmt[++i];
    if (verb == '%') {
      out.push_back('%');
    } else if (verb == 's' || verb == 'd') {
      if (next == args.end()) {
        out += "%!";
        out.push_back(verb);
        out += "(MISSING)";
      } else {
        (next++)->appendTo(out);
      }
    } else {
      out.push_back('%');
      out.push_back(verb);
    }
  }
  return out;
}

}  // namespace movralin
