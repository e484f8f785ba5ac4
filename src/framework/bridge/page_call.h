#pragma once

// One page command as the bridge hands it to the command handler: the name, the
// arguments object, the calling web view's window and the reply path. Move-only; it is
// answered exactly once, from any thread. A PageCall dropped without an answer rejects the
// page's promise with "Command <name> ended without an answer" so that no page waits
// forever.

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/bridge/channel.h"
#include "framework/error.h"
#include "framework/window/window.h"

namespace tovi::framework {

// Where a call's answer goes. `ok` tells resolve from reject; the value is JSON text.
class PageCallResponder {
 public:
  virtual ~PageCallResponder() = default;
  virtual void respond(bool ok, std::string json_text) = 0;
};

// The calling web view, as the backend identifies it.
class PageCallSource {
 public:
  virtual ~PageCallSource() = default;
  // The window whose only web view made the call; fails (window_gone) once it is gone.
  [[nodiscard]] virtual Result<Window> window() const = 0;
  // A channel that sends to the calling document.
  virtual Channel channel(std::uint32_t id) const = 0;
};

class PageCall {
 public:
  PageCall(std::string command, nlohmann::json args, std::shared_ptr<PageCallSource> source,
           std::unique_ptr<PageCallResponder> responder);
  PageCall(PageCall&&) noexcept;
  PageCall& operator=(PageCall&&) noexcept;
  PageCall(const PageCall&) = delete;
  PageCall& operator=(const PageCall&) = delete;
  ~PageCall();

  const std::string& command() const { return command_; }
  const nlohmann::json& args() const { return args_; }
  bool answered() const { return !responder_; }

  // The calling window: the one whose only web view made the call. The error's message is
  // the bridge's wrong-web-view text, for the page.
  [[nodiscard]] Result<Window> window() const;

  // Argument decoding by key (exact, case-sensitive; other members are ignored). Every
  // error is the bridge's text naming the command and the key.
  tl::expected<std::string, std::string> text(std::string_view key) const;
  tl::expected<std::optional<std::string>, std::string> optional_text(std::string_view key) const;
  tl::expected<bool, std::string> boolean(std::string_view key) const;
  tl::expected<std::optional<bool>, std::string> optional_boolean(std::string_view key) const;
  tl::expected<std::optional<Channel>, std::string> optional_channel(std::string_view key) const;
  // A JSON array whose every element is an object; the objects are handed over as they are.
  tl::expected<std::vector<nlohmann::json>, std::string> object_list(std::string_view key) const;

  // Answers. Each consumes the reply path; later calls do nothing.
  template <typename BasicJson>
    requires requires(const BasicJson& v) { v.dump(); }
  void resolve(const BasicJson& value) {
    resolve_json_text(value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  }
  void resolve_null() { resolve_json_text("null"); }
  void resolve_json_text(std::string json_text);
  void reject(std::string_view message);  // rejects with a JSON string
  template <typename BasicJson>
    requires requires(const BasicJson& v) { v.dump(); }
  void reject_value(const BasicJson& value) {
    reject_json_text(value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  }
  void reject_json_text(std::string json_text);

 private:
  std::string command_;
  nlohmann::json args_;
  std::shared_ptr<PageCallSource> source_;
  std::unique_ptr<PageCallResponder> responder_;
};

// The bridge's own error texts.
namespace bridge_error {
std::string not_allowed(std::string_view command);  // "Command {} not allowed by ACL"
std::string not_found(std::string_view command);
std::string missing_key(std::string_view command, std::string_view key);
std::string invalid_argument(std::string_view command, std::string_view key, std::string_view expected);
std::string wrong_webview(std::string_view command);
std::string unanswered(std::string_view command);
}  // namespace bridge_error

}  // namespace tovi::framework
