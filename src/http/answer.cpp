#include "http/answer.h"

#include <boost/beast/http.hpp>
#include <charconv>
#include <stdexcept>

#include "core/text.h"
#include "http/pipeline.h"

namespace movralin::http {

namespace bhttp = boost::beast::http;

void serialiseAnswer(std::string& out, const Context& c, bool keepAlive, unsigned version, bool head,
                     std::string_view date) {
  int code = c.statusCode();
  if (code < 100 || code > 999) code = 500;
  auto status = static_cast<unsigned>(code);
  out.clear();
  out += "HTTP/";
  out += static_cast<char>('0' + version / 10 % 10);
  out += '.';
  out += static_cast<char>('0' + version % 10);
  out += ' ';
  out += static_cast<char>('0' + status / 100);
  out += static_cast<char>('0' + status / 10 % 10);
  out += static_cast<char>('0' + status % 10);
  out += ' ';
  if (bhttp::int_to_status(status) == bhttp::status::unknown) {
    out += "Unknown";
  } else {
    out += bhttp::obsolete_reason(static_cast<bhttp::status>(status));
  }
  out += "\r\n";
  auto field = [&out](std::string_view name, std::string_view value) {
    if (name.size() + 2 > 0xffff) throw std::length_error("field name too large");
    if (value.size() + 2 > 0xffff) throw std::length_error("field value too large");
    value = bhttp::detail::trim(value);
    out.append(name).append(": ").append(value).append("\r\n");
  };
  for (const auto& [name, value] : c.responseHeaders()) {
    if (equalFoldAscii(name, "Content-Length") || equalFoldAscii(name, "Transfer-Encoding") ||
        equalFoldAscii(name, "Connection") || equalFoldAscii(name, "Date")) {
      continue;
    }
    field(name, value);
  }
  field("Date", date);
  bool bodiless = code < 200 || code == 204 || code == 304;
  if (!bodiless) {
    char length[24];
    auto [end, ec] = std::to_chars(length, length + sizeof length, c.responseBody().size());
    field("Content-Length", std::string_view(length, static_cast<std::size_t>(end - length)));
  }
  // Said outright for every version when the connection ends: an
  // HTTP/1.0 client would otherwise not hear it.
  if (!keepAlive) {
    field("Connection", "close");
  } else if (version < 11) {
    field("Connection", "keep-alive");
  }
  out += "\r\n";
  // HEAD: the header of the GET answer, without its body.
  if (!head && !bodiless) out += c.responseBody();
}

}  // namespace movralin::http
