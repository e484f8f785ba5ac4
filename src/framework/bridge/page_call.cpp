/*
 * Decodes a page call's arguments and carries its single answer back to the page. Decoders look a
 * key up in the arguments object and return either a typed value or an error text naming the
 * command and key. The reply path is one owned responder: answering moves it out, so an empty
 * responder means the call is answered or was moved from. Destroying or overwriting a call that
 * still holds one rejects it first.
 */
#include "framework/bridge/page_call.h"

#include <fmt/format.h>

#include <charconv>
#include <limits>

namespace tovi::framework {

namespace bridge_error {
std::string not_allowed(std::string_view command) { return fmt::format("Command {} not allowed by ACL", command); }
std::string not_found(std::string_view command) { return fmt::format("Command {} not found", command); }
std::string missing_key(std::string_view command, std::string_view key) {
  return fmt::format("invalid args for command {}: missing key {}", command, key);
}
std::string invalid_argument(std::string_view command, std::string_view key, std::string_view expected) {
  return fmt::format("invalid args for command {}: key {} must be {}", command, key, expected);
}
std::string wrong_webview(std::string_view command) {
  return fmt::format("Command {} was not called from its window's web view", command);
}
std::string unanswered(std::string_view command) { return fmt::format("Command {} ended without an answer", command); }
}  // namespace bridge_error

// The text is passed on as it is, so the caller must supply valid JSON. A page that has ended is
// reported here without reaching the sink.
Result<void> Channel::send_json_text(std::string json_text) const {
  if (!sink_) return fail(ErrorCode::failed, "the channel has no page");
  if (page_gone()) return fail(ErrorCode::page_gone, "the page is gone");
  return sink_->send_channel_message(id_, std::move(json_text));
}

Result<ListenerId> Channel::on_page_gone(std::function<void()> listener) const {
  if (!page_) return ListenerId{0};  // a page that never ends: nothing to listen to
  return page_->on_end(std::move(listener));
}

PageCall::PageCall(std::string command, nlohmann::json args, std::shared_ptr<PageCallSource> source,
                   std::unique_ptr<PageCallResponder> responder)
    : command_(std::move(command)), args_(std::move(args)), source_(std::move(source)), responder_(std::move(responder)) {}

// Moving empties the source's responder, so the moved-from call counts as answered and its
// destructor sends nothing.
PageCall::PageCall(PageCall&&) noexcept = default;

PageCall& PageCall::operator=(PageCall&& other) noexcept {
  if (this != &other) {
    // Must run before command_ is overwritten, or the rejection would name the incoming command
    // instead of the one being dropped.
    if (responder_) reject(bridge_error::unanswered(command_));
    command_ = std::move(other.command_);
    args_ = std::move(other.args_);
    source_ = std::move(other.source_);
    responder_ = std::move(other.responder_);
  }
  return *this;
}

PageCall::~PageCall() {
  if (responder_) reject(bridge_error::unanswered(command_));
}

Result<Window> PageCall::window() const {
  if (!source_) return fail(ErrorCode::failed, bridge_error::wrong_webview(command_));
  auto w = source_->window();
  // Keeps the source's error code for native callers but swaps the message for the text meant for
  // the page.
  if (!w) return fail(w.error().code, bridge_error::wrong_webview(command_));
  return w;
}

namespace {
// Arguments that are not an object, such as an array, make every key look absent. The pointer
// refers into args and lives no longer than it does.
const nlohmann::json* member(const nlohmann::json& args, std::string_view key) {
  if (!args.is_object()) return nullptr;
  auto it = args.find(key);
  return it == args.end() ? nullptr : &*it;
}
}  // namespace

tl::expected<std::string, std::string> PageCall::text(std::string_view key) const {
  const auto* v = member(args_, key);
  if (!v) return tl::unexpected(bridge_error::missing_key(command_, key));
  if (!v->is_string()) return tl::unexpected(bridge_error::invalid_argument(command_, key, "a string"));
  return v->get<std::string>();
}

tl::expected<std::optional<std::string>, std::string> PageCall::optional_text(std::string_view key) const {
  const auto* v = member(args_, key);
  // An absent key and an explicit null both give an empty optional; an empty string is still a
  // value.
  if (!v || v->is_null()) return std::optional<std::string>{};
  if (!v->is_string()) return tl::unexpected(bridge_error::invalid_argument(command_, key, "a string or null"));
  return std::optional<std::string>(v->get<std::string>());
}

tl::expected<bool, std::string> PageCall::boolean(std::string_view key) const {
  const auto* v = member(args_, key);
  if (!v) return tl::unexpected(bridge_error::missing_key(command_, key));
  // Nothing is converted: the number 1 or the string "true" is refused.
  if (!v->is_boolean()) return tl::unexpected(bridge_error::invalid_argument(command_, key, "true or false"));
  return v->get<bool>();
}

tl::expected<std::optional<bool>, std::string> PageCall::optional_boolean(std::string_view key) const {
  const auto* v = member(args_, key);
  if (!v || v->is_null()) return std::optional<bool>{};
  if (!v->is_boolean()) return tl::unexpected(bridge_error::invalid_argument(command_, key, "true, false or null"));
  return std::optional<bool>(v->get<bool>());
}

tl::expected<std::optional<Channel>, std::string> PageCall::optional_channel(std::string_view key) const {
  const auto* v = member(args_, key);
  if (!v || v->is_null()) return std::optional<Channel>{};
  auto invalid = [&] { return tl::unexpected(bridge_error::invalid_argument(command_, key, "a channel")); };
  // Without a source there is no document to send to, so even a well-formed reference is refused.
  if (!v->is_string() || !source_) return invalid();
  const auto& text = v->get_ref<const std::string&>();
  std::string_view digits(text);
  if (!digits.starts_with(Channel::reference_prefix)) return invalid();
  digits.remove_prefix(Channel::reference_prefix.size());
  std::uint32_t id = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), id);
  // The whole remainder must be a nonzero 32-bit number. After the prefix, "7" gives id 7; "12x"
  // stops early at the x, 4294967296 sets ec as out of range, and "0" or nothing at all is refused
  // too.
  if (ec != std::errc() || end != digits.data() + digits.size() || digits.empty() || id == 0) return invalid();
  return std::optional<Channel>(source_->channel(id));
}

// All or nothing: one element that is not an object fails the whole list, while an empty array
// gives an empty list.
tl::expected<std::vector<nlohmann::json>, std::string> PageCall::object_list(std::string_view key) const {
  const auto* v = member(args_, key);
  if (!v) return tl::unexpected(bridge_error::missing_key(command_, key));
  if (!v->is_array()) return tl::unexpected(bridge_error::invalid_argument(command_, key, "a list of objects"));
  std::vector<nlohmann::json> out;
  out.reserve(v->size());
  for (const auto& element : *v) {
    if (!element.is_object()) return tl::unexpected(bridge_error::invalid_argument(command_, key, "a list of objects"));
    out.push_back(element);
  }
  return out;
}

void PageCall::resolve_json_text(std::string json_text) {
  // The responder is moved out before respond runs, so a second answer, even one made from inside
  // respond, finds nothing to do.
  if (auto r = std::move(responder_)) r->respond(true, std::move(json_text));
}

void PageCall::reject(std::string_view message) {
  // Invalid UTF-8 in the message is replaced rather than thrown on. This matters because the
  // destructor and the noexcept move assignment both reject through here, where an escaping
  // exception would end the program.
  reject_json_text(nlohmann::json(std::string(message)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

void PageCall::reject_json_text(std::string json_text) {
  if (auto r = std::move(responder_)) r->respond(false, std::move(json_text));
}

}  // namespace tovi::framework
