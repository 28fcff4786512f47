// The bytes of an answer as the server writes them (server.cpp; tests compare
// them with Beast's own serializer).
#pragma once

#include <string>
#include <string_view>

namespace movralin::http {

class Context;

// Lays out the answer to a request into `out` (cleared first), as Beast's
// serializer lays out a response whose fields were inserted in this order:
// the status line (a code outside 100..999 becomes 500; a code Beast does
// not know gets the reason "Unknown"), the fields the pipeline set (values
// trimmed of blanks and tabs; Content-Length, Transfer-Encoding, Connection
// and Date set by the pipeline are dropped: they are the server's), Date,
// Content-Length (not for 1xx, 204 and 304), then "Connection: close" when
// the connection ends or "Connection: keep-alive" for an HTTP/1.0 one that
// stays, the blank line and the body (none for HEAD). Throws
// std::length_error for a field name or value of 65,534 bytes or more.
void serialiseAnswer(std::string& out, const Context& c, bool keepAlive, unsigned version, bool head,
                     std::string_view date);

}  // namespace movralin::http
