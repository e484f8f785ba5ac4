/*
 * Ties a page call, and the channels made from it, to one document of a backend window. The host
 * is held weakly, so a stored call or channel does not keep it alive. Each use locks it again and
 * reports window_gone once it has expired.
 */
#include "framework/bridge/document.h"

namespace tovi::framework {

namespace {

tl::unexpected<Error> gone() { return fail(ErrorCode::window_gone, std::string(window_gone_error)); }

class DocumentChannelSink final : public ChannelSink {
 public:
  DocumentChannelSink(std::weak_ptr<DocumentHost> host, std::string token)
      : host_(std::move(host)), token_(std::move(token)) {}
  Result<void> send_channel_message(std::uint32_t id, std::string json_text) override {
    auto host = host_.lock();
    if (!host) return gone();
    return host->send_to_document(token_, id, std::move(json_text));
  }

 private:
  std::weak_ptr<DocumentHost> host_;
  std::string token_;
};

class DocumentSource final : public PageCallSource {
 public:
  DocumentSource(std::weak_ptr<DocumentHost> host, std::string token, std::shared_ptr<PageLife> page)
      : host_(std::move(host)), token_(std::move(token)), page_(std::move(page)) {}
  Result<Window> window() const override {
    auto host = host_.lock();
    if (!host) return gone();
    // A live host may already have lost its window, so both checks are needed.
    auto window = host->live_window();
    if (!window) return gone();
    return *window;
  }
  Channel channel(std::uint32_t id) const override {
    return Channel(id, std::make_shared<DocumentChannelSink>(host_, token_), page_);
  }

 private:
  std::weak_ptr<DocumentHost> host_;
  std::string token_;
  std::shared_ptr<PageLife> page_;
};

}  // namespace

std::shared_ptr<PageCallSource> document_source(std::weak_ptr<DocumentHost> host, std::string token) {
  std::shared_ptr<PageLife> page;
  // The page life is taken once, here, and every channel from this source shares it; it stays null
  // when the host has already expired.
  if (auto live = host.lock()) page = live->current_page();
  return std::make_shared<DocumentSource>(std::move(host), std::move(token), std::move(page));
}

}  // namespace tovi::framework
