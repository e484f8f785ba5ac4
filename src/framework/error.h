#pragma once

// The framework's one error shape: a code a caller can branch on and a message for people
// (logs; a page gets its own command's text). Windows, their events, main-thread work and
// page lives use it; the rest of the framework (App, Backend, invoke, channel sends,
// context, paths, ...) still returns tl::expected<T, std::string> and moves over one API at
// a time. A command's own result stays a string: it rejects with one message.

#include <tl/expected.hpp>

#include <string>
#include <utility>

namespace tovi::framework {

enum class ErrorCode {
  failed,        // anything without a code of its own
  loop_stopped,  // the event loop has ended (or never ran): queued work will not run
  window_gone,   // the window was destroyed
  page_gone,     // the document a channel belongs to was replaced or its window destroyed
};

struct Error {
  ErrorCode code = ErrorCode::failed;
  std::string message;

  bool operator==(const Error&) const = default;
};

template <typename T>
using Result = tl::expected<T, Error>;

inline tl::unexpected<Error> fail(ErrorCode code, std::string message) {
  return tl::unexpected(Error{code, std::move(message)});
}

}  // namespace tovi::framework
