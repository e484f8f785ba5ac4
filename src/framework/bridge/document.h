#pragma once

// The calling document of a page call, the same for every backend: the window that shows
// it, and a token naming the document, so that a channel reaches the document that made it
// and never a later one in the same web view.

#include <tl/expected.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "framework/bridge/page_call.h"
#include "framework/bridge/page_life.h"

namespace tovi::framework {

inline constexpr std::string_view window_gone_error = "the window is gone";

// A backend's window as the calling document sees it.
class DocumentHost {
 public:
  virtual ~DocumentHost() = default;
  // The window, while it has not been destroyed.
  virtual std::optional<Window> live_window() = 0;
  // Queues one channel message for the document with this token (a document no longer
  // shown drops it, as the page would); fails once the window is gone.
  [[nodiscard]] virtual Result<void> send_to_document(const std::string& token, std::uint32_t id,
                                                      std::string json_text) = 0;
  // The life of the document shown now: it ends when the next one commits or the window
  // is destroyed (the channels a call makes learn of it through this).
  virtual std::shared_ptr<PageLife> current_page() = 0;
};

// The source of a call from the document `token` of `host`, the document shown now; the
// channels it makes send there.
std::shared_ptr<PageCallSource> document_source(std::weak_ptr<DocumentHost> host, std::string token);

}  // namespace tovi::framework
