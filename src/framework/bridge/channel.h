#pragma once

// A page channel: the native end of a `__TOVI_BRIDGE__.Channel` the page passed as a
// command argument. Copyable; send() may be called from any thread. Messages reach the
// page's onmessage in the order they were sent (per channel), as JSON text parsed there.

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include <cstdint>
#include <memory>
#include <string>

#include "framework/bridge/page_life.h"

namespace tovi::framework {

// Where a channel's messages go: the web view (and document) that made the channel.
class ChannelSink {
 public:
  virtual ~ChannelSink() = default;
  // Queues one message for the page; fails when the web view is gone.
  [[nodiscard]] virtual Result<void> send_channel_message(std::uint32_t id, std::string json_text) = 0;
};

class Channel {
 public:
  // `page` is the life of the document that made the channel (none: it never ends).
  Channel(std::uint32_t id, std::shared_ptr<ChannelSink> sink, std::shared_ptr<PageLife> page = nullptr)
      : id_(id), sink_(std::move(sink)), page_(std::move(page)) {}

  std::uint32_t id() const { return id_; }

  // Sends any nlohmann JSON value (json or ordered_json: member order is kept).
  template <typename BasicJson>
    requires requires(const BasicJson& v) { v.dump(); }
  [[nodiscard]] Result<void> send(const BasicJson& message) const {
    return send_json_text(message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  }
  // Fails with "the page is gone" (page_gone) once the channel's document was replaced or
  // its window destroyed: nothing sent after that could reach anyone.
  [[nodiscard]] Result<void> send_json_text(std::string json_text) const;

  // Whether the document that made the channel is gone (any thread).
  bool page_gone() const { return page_ && page_->ended(); }
  // Runs `listener` once when the document goes (on the main thread); fails (page_gone)
  // when it is gone already. The listener must be quick: it runs inside the page load.
  [[nodiscard]] Result<ListenerId> on_page_gone(std::function<void()> listener) const;
  bool off_page_gone(ListenerId id) const { return page_ && page_->off(id); }

  // The text the page bridge writes for a channel argument: "__CHANNEL__:<id>".
  static constexpr std::string_view reference_prefix = "__CHANNEL__:";

 private:
  std::uint32_t id_;
  std::shared_ptr<ChannelSink> sink_;
  std::shared_ptr<PageLife> page_;
};

}  // namespace tovi::framework
