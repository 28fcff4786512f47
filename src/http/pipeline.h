// Inside the framework: the router, the request pipeline (stages, routes and
// the error path) and small helpers shared by the stages. No I/O here.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "http/server.h"

namespace movralin::http {

inline constexpr std::string_view kTextPlain = "text/plain; charset=utf-8";

namespace detail {

// Routes by normalised path, then by method as sent.
class Router {
 public:
  void add(std::string method, std::string path, Handler h);
  // The handler of a request, or null when it reaches none (a routing error).
  const Handler* find(const Context& c) const;
  // Runs the route's handler, or gives "Method Not Allowed" for a path known
  // only for other methods and "Cannot <METHOD> <path>" (HTML-escaped) for an
  // unknown path.
  Result<void> dispatch(Context& c) const;
  std::size_t count() const { return count_; }

 private:
  std::map<std::string, std::map<std::string, Handler, std::less<>>, std::less<>> routes_;
  std::set<std::string> explicitHead_;
  std::size_t count_ = 0;
};

// The stages, the routes and the error handler of one server.
class Pipeline {
 public:
  std::vector<Middleware> middlewares;
  Router router;
  ErrorHandler errorHandler;

  // Answers one request that was read whole: an unknown method gets 400;
  // otherwise the stages and routes run, and errors take the error path.
  void run(Context& c) const;
  // Whether run() would reach a handler (one that may block). A request that
  // reaches none runs only the stages, which never block, and the error path.
  bool reachesHandler(const Context& c) const;
  // For a request that could not be read: calls the error handler with `err`
  // and gives the fixed 500 answer (without any header the handler set).
  Context runUnreadable(Context& c, const Error& err) const;

 private:
  Result<void> runStage(std::size_t i, Context& c) const;
  void handleError(Context& c, const Error& err) const;
};

}  // namespace detail

// Whether `method` is one of the nine the server accepts (case-sensitive).
bool knownMethod(std::string_view method);
// Lower-case ASCII, trailing slashes dropped: the form routes are matched in.
std::string normalisePath(std::string_view path);
// & ' < > " as &amp; &#39; &lt; &gt; &#34;
std::string htmlEscape(std::string_view s);
// IMF-fixdate: "Sun, 06 Nov 1994 08:49:37 GMT".
std::string httpDate(std::chrono::system_clock::time_point t);
// Adds `value` to the answer's Vary header, joined to an existing value by `sep`.
void addVary(Context& c, std::string_view value, std::string_view sep);

}  // namespace movralin::http
