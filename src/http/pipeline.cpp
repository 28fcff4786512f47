#include "http/pipeline.h"

#include <exception>

namespace movralin::http {

// --- Groups.

void Group::get(std::string path, Handler h) { add("GET", std::move(path), std::move(h)); }
void Group::head(std::string path, Handler h) { add("HEAD", std::move(path), std::move(h)); }
void Group::post(std::string path, Handler h) { add("POST", std::move(path), std::move(h)); }
void Group::put(std::string path, Handler h) { add("PUT", std::move(path), std::move(h)); }
void Group::patch(std::string path, Handler h) { add("PATCH", std::move(path), std::move(h)); }
void Group::del(std::string path, Handler h) { add("DELETE", std::move(path), std::move(h)); }
void Group::options(std::string path, Handler h) { add("OPTIONS", std::move(path), std::move(h)); }

namespace {

std::string joinPath(std::string_view prefix, std::string_view path) {
  while (!prefix.empty() && prefix.back() == '/') prefix.remove_suffix(1);
  std::string out(prefix);
  if (!path.empty() && path.front() != '/') out += '/';
  out += path;
  return out;
}

}  // namespace

void Group::add(std::string method, std::string path, Handler h) {
  router_->add(std::move(method), joinPath(prefix_, path), std::move(h));
}

Group Group::group(std::string prefix) { return Group(router_, joinPath(prefix_, prefix)); }

namespace detail {

// --- Router.

void Router::add(std::string method, std::string path, Handler h) {
  std::string key = normalisePath(path);
  auto& byMethod = routes_[key];
  // GET serves HEAD too, unless the path has a HEAD route of its own.
  if (method == "HEAD") explicitHead_.insert(key);
  if (method == "GET" && !explicitHead_.contains(key)) byMethod["HEAD"] = h;
  byMethod[std::move(method)] = std::move(h);
  ++count_;
}

const Handler* Router::find(const Context& c) const {
  auto route = routes_.find(normalisePath(c.path()));
  if (route == routes_.end()) return nullptr;
  auto handler = route->second.find(c.method());
  return handler == route->second.end() ? nullptr : &handler->second;
}

Result<void> Router::dispatch(Context& c) const {
  auto route = routes_.find(normalisePath(c.path()));
  if (route == routes_.end()) {
    std::string text = "Cannot ";
    text.append(c.method()).append(" ").append(htmlEscape(c.path()));
    return fail(std::move(text));
  }
  auto handler = route->second.find(c.method());
  if (handler == route->second.end()) return fail("Method Not Allowed");
  return handler->second(c);
}

// --- Pipeline.

Result<void> Pipeline::runStage(std::size_t i, Context& c) const {
  if (i == middlewares.size()) return router.dispatch(c);
  // Two pointers: small enough for std::function to hold without allocating.
  struct Step {
    const Pipeline* self;
    std::size_t i;
    Context* c;
  } step{this, i + 1, &c};
  Next next = [s = &step] { return s->self->runStage(s->i, *s->c); };
  return middlewares[i](c, next);
}

void Pipeline::handleError(Context& c, const Error& err) const {
  Result<void> r = fail(err);
  if (errorHandler) {
    try {
      r = errorHandler(c, err);
    } catch (const std::exception& e) {
      r = fail(e.what());
    }
  }
  if (!r) {
    c.status(500);
    c.set("Content-Type", kTextPlain);
    c.send("Internal Server Error");
  }
}

void Pipeline::run(Context& c) const {
  if (!knownMethod(c.method())) {
    c.status(400);
    c.send("Invalid http method");
  } else {
    Result<void> r;
    // A throwing handler must not end the worker thread (and the process).
    try {
      r = runStage(0, c);
    } catch (const std::exception& e) {
      r = fail(e.what());
    }
    if (!r) handleError(c, r.error());
  }
  if (!c.responseBody().empty() && c.responseHeader("Content-Type").empty()) c.set("Content-Type", kTextPlain);
}

bool Pipeline::reachesHandler(const Context& c) const { return knownMethod(c.method()) && router.find(c) != nullptr; }

Context Pipeline::runUnreadable(Context& c, const Error& err) const {
  if (errorHandler) {
    try {
      (void)errorHandler(c, err);
    } catch (const std::exception&) {
    }
  }
  Context out(std::string(c.method()), std::string(c.target()), {}, {});
  out.status(500);
  out.set("Content-Type", kTextPlain);
  out.send("Internal Server Error");
  return out;
}

}  // namespace detail
}  // namespace movralin::http
