// Error values: no exception crosses a module boundary. Operations return
// Result<T>; the Error carries its text exactly as users and logs see it.
#pragma once

#include <string>
#include <utility>

#include <tl/expected.hpp>

namespace movralin {

struct Error {
  std::string text;
  // The operation could not even start here (no descriptor, no memory): the
  // error says nothing about the peer or the network it would have asked.
  bool local = false;
};

template <class T = void>
using Result = tl::expected<T, Error>;

// fail("text") converts to any Result<T> holding that error.
inline tl::unexpected<Error> fail(std::string text) { return tl::unexpected<Error>(Error{std::move(text)}); }
inline tl::unexpected<Error> fail(Error e) { return tl::unexpected<Error>(std::move(e)); }
inline tl::unexpected<Error> failLocal(std::string text) { return tl::unexpected<Error>(Error{std::move(text), true}); }

}  // namespace movralin
