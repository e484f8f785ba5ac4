#pragma once

// The program's one error shape: a code a caller can branch on and a message for people
// (logs; a page gets its own command's text). It lives below every library so that the
// low ones need no link upwards; the framework re-exports it (framework/error.h).

#include <tl/expected.hpp>

#include <string>
#include <utility>

namespace tovi::error {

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

// What a page is told of an inner failure: a command answers with the error's message, and
// this is the one place that turns an Error into that text.
inline std::string to_message(const Error& error) { return error.message; }

}  // namespace tovi::error
