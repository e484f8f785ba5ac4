#pragma once

// The framework's one error shape for its newer APIs: a code a caller can branch on and
// a message for people (logs; a page gets its own command's text). Older framework APIs
// still return tl::expected<T, std::string>; they move over one at a time.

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
