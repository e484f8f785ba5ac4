#pragma once

// An application on the headless backend with a context the test hands in, or with none,
// plus fresh per-test user folders. program_app.h and test_app.h give it a context.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <string>

#include <unistd.h>

#include "framework/app/builder.h"
#include "framework/bridge/page_call.h"
#include "framework/config/context.h"
#include "framework/headless/headless.h"
#include "framework/window/window_builder.h"

namespace tovi::test {

namespace fw = tovi::framework;

struct HeadlessApp {
  fw::headless::HeadlessBackend* backend = nullptr;
  std::optional<fw::App> app;
};

// The context as adjust leaves it (as handed in without one).
inline HeadlessApp build_app(fw::Builder builder, fw::AppContext context,
                             const std::function<void(fw::AppContext&)>& adjust = {}) {
  if (adjust) adjust(context);
  auto backend = std::make_unique<fw::headless::HeadlessBackend>();
  HeadlessApp out;
  out.backend = backend.get();
  auto app = std::move(builder).build(std::move(backend), std::move(context));
  if (!app) ADD_FAILURE() << "build failed: " << app.error().message;
  else out.app.emplace(*app);
  return out;
}

// No configuration and no grants: the test alone decides what its windows show.
inline HeadlessApp make_bare_app(fw::Builder builder) { return build_app(std::move(builder), fw::AppContext{}); }

// A command handler that takes every command and answers which one ran.
inline fw::Builder recording_builder() {
  fw::Builder builder;
  builder.invoke_handler([](fw::App&, fw::PageCall& call) {
    call.resolve(nlohmann::json{{"ran", call.command()}});
    return true;
  });
  return builder;
}

// Drains the main queue until the reply is there (commands may finish on other threads).
inline fw::headless::Reply wait_reply(fw::headless::HeadlessBackend& backend, std::future<fw::headless::Reply>& reply,
                                      std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  const bool ready = backend.drain_until(
      [&] { return reply.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }, limit);
  if (!ready) {
    ADD_FAILURE() << "no reply in time";
    return {};
  }
  return reply.get();
}

// Per-test HOME and XDG folders, so the path resolver points into a temporary tree.
class UserFolders {
 public:
  UserFolders() {
    root_ = std::filesystem::temp_directory_path() /
            ("tovi-fw-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter()++));
    std::filesystem::remove_all(root_);
    for (const char* sub : {"home", "data", "state", "run"}) std::filesystem::create_directories(root_ / sub);
    std::filesystem::permissions(root_ / "run", std::filesystem::perms::owner_all);
    set("HOME", root_ / "home");
    set("XDG_DATA_HOME", root_ / "data");
    set("XDG_STATE_HOME", root_ / "state");
    set("XDG_RUNTIME_DIR", root_ / "run");
  }
  ~UserFolders() {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  std::filesystem::path data() const { return root_ / "data"; }
  std::filesystem::path root() const { return root_; }

 private:
  static int& counter() {
    static int n = 0;
    return n;
  }
  static void set(const char* name, const std::filesystem::path& value) { ::setenv(name, value.c_str(), 1); }
  std::filesystem::path root_;
};

inline std::shared_ptr<fw::headless::HeadlessWindowBackend> open_window(HeadlessApp& h, const std::string& label,
                                                                  fw::WebviewUrl url = fw::WebviewUrl::app("index.html")) {
  auto built = fw::WindowBuilder(*h.app, label, std::move(url)).build();
  if (!built) {
    ADD_FAILURE() << "window not built: " << built.error().message;
    return nullptr;
  }
  h.backend->drain();
  return h.backend->window(label);
}

}  // namespace tovi::test
