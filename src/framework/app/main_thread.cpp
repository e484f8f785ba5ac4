#include "framework/app/main_thread.h"

#include <stdexcept>

namespace tovi::framework::detail {

namespace {

// Calls `done` exactly once: from the queued job when it runs, or with loop_stopped when
// the last copy of the job goes without having run (refused, or dropped by the loop).
class Once {
 public:
  explicit Once(std::function<void(std::optional<Error>)> done) : done_(std::move(done)) {}
  Once(const Once&) = delete;
  Once& operator=(const Once&) = delete;
  ~Once() {
    if (done_) done_(Error{ErrorCode::loop_stopped, "the event loop has stopped"});
  }
  void run() { std::exchange(done_, nullptr)(std::nullopt); }

 private:
  std::function<void(std::optional<Error>)> done_;
};

}  // namespace

void post_to_main(Backend& backend, std::function<void(std::optional<Error>)> done) {
  auto once = std::make_shared<Once>(std::move(done));
  backend.post([once] { once->run(); });
}

std::optional<Error> window_gone_error(const Window& window) {
  if (window.backend().events().closed()) return Error{ErrorCode::window_gone, "the window is gone"};
  return std::nullopt;
}

Result<App> app_of(const Window& window) {
  try {
    return window.app();
  } catch (const std::logic_error& e) {
    return fail(ErrorCode::loop_stopped, e.what());
  }
}

}  // namespace tovi::framework::detail
