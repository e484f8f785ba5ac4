#include "framework/headless/headless.h"

#include <fmt/format.h>

#include "framework/app/app_core.h"

namespace tovi::framework::headless {

namespace {

tl::unexpected<Error> gone_error() { return fail(ErrorCode::window_gone, std::string(window_gone_error)); }

// Names one document of a window by its load counter, so 2 gives "doc-2". A token kept from an
// earlier page stops matching after the next commit.
std::string document_token_for(std::uint64_t document) { return fmt::format("doc-{}", document); }

class PromiseResponder final : public PageCallResponder {
 public:
  explicit PromiseResponder(std::shared_ptr<std::promise<Reply>> promise) : promise_(std::move(promise)) {}
  void respond(bool ok, std::string json_text) override { promise_->set_value(Reply{ok, std::move(json_text)}); }

 private:
  std::shared_ptr<std::promise<Reply>> promise_;
};

}  // namespace

// --- window -------------------------------------------------------------------------

HeadlessWindowBackend::HeadlessWindowBackend(std::weak_ptr<detail::AppCore> core, HeadlessBackend& backend,
                                             WindowPlan plan)
    : WindowBackend(plan.label, std::move(core)), backend_(backend), plan_(std::move(plan)) {
  record_.visible = plan_.visible;
  record_.title = plan_.title;
}

std::shared_ptr<HeadlessWindowBackend> HeadlessWindowBackend::shared_self() {
  return std::static_pointer_cast<HeadlessWindowBackend>(shared_from_this());
}

HeadlessWindowBackend::Record HeadlessWindowBackend::snapshot() const {
  std::lock_guard lock(mutex_);
  return record_;
}

Result<url::Url> HeadlessWindowBackend::current_url() const {
  std::lock_guard lock(mutex_);
  if (record_.destroyed) return gone_error();
  if (!committed_) return fail(ErrorCode::failed, "the web view shows no page yet");
  return *committed_;
}

Result<void> HeadlessWindowBackend::navigate(const url::Url& target) {
  {
    std::lock_guard lock(mutex_);
    if (record_.destroyed) return gone_error();
    record_.navigations.push_back(target.href());
  }
  std::weak_ptr<HeadlessWindowBackend> weak = shared_self();
  if (!backend_.post([weak, target] {
        if (auto self = weak.lock()) self->try_navigate(target);
      }))
    return fail(ErrorCode::loop_stopped, "the event loop has stopped");
  return {};
}

Result<void> HeadlessWindowBackend::clear_browsing_data() {
  if (backend_.is_main_thread())
    return fail(ErrorCode::failed, "this operation waits for the event loop and cannot run on it");
  std::lock_guard lock(mutex_);
  if (record_.destroyed) return gone_error();
  ++record_.browsing_data_cleared;
  cookies_.clear();
  return {};
}

Result<std::vector<Cookie>> HeadlessWindowBackend::cookies_for(const url::Url&) {
  if (backend_.is_main_thread())
    return fail(ErrorCode::failed, "this operation waits for the event loop and cannot run on it");
  std::lock_guard lock(mutex_);
  if (record_.destroyed) return gone_error();
  return cookies_;
}

#define HEADLESS_OP(name, text, body)                                         \
  Result<void> HeadlessWindowBackend::name() {                                      \
    std::lock_guard lock(mutex_);                                            \
    if (record_.destroyed) return gone_error();                                    \
    record_.calls.push_back(text);                                           \
    body;                                                                    \
    return {};                                                               \
  }

HEADLESS_OP(show, "show", record_.visible = true)
HEADLESS_OP(hide, "hide", record_.visible = false)
HEADLESS_OP(unminimize, "unminimize", record_.minimized = false)
HEADLESS_OP(set_focus, "focus", record_.focused = true)
HEADLESS_OP(start_dragging, "drag", (void)0)
HEADLESS_OP(toggle_maximize, "toggle-maximize", record_.maximized = !record_.maximized)
#undef HEADLESS_OP

Result<void> HeadlessWindowBackend::set_title(const std::string& title) {
  std::lock_guard lock(mutex_);
  if (record_.destroyed) return gone_error();
  record_.title = title;
  return {};
}

Result<void> HeadlessWindowBackend::close() {
  {
    std::lock_guard lock(mutex_);
    if (record_.destroyed) return gone_error();
    record_.calls.push_back("close");
  }
  std::weak_ptr<HeadlessWindowBackend> weak = shared_self();
  backend_.post([weak] {
    if (auto self = weak.lock()) self->request_close();
  });
  return {};
}

void HeadlessWindowBackend::set_cookies(std::vector<Cookie> cookies) {
  std::lock_guard lock(mutex_);
  cookies_ = std::move(cookies);
}

void HeadlessWindowBackend::set_minimized(bool minimized) {
  std::lock_guard lock(mutex_);
  record_.minimized = minimized;
}

void HeadlessWindowBackend::commit(const url::Url& page) {
  std::shared_ptr<PageLife> previous;
  {
    std::lock_guard lock(mutex_);
    committed_ = page;
    ++document_;
    previous = std::exchange(page_, std::make_shared<PageLife>());
  }
  previous->end();
  if (plan_.on_page_load) {
    auto keep = shared_self();
    plan_.on_page_load(Window(keep), page, PageLoadKind::started);
    plan_.on_page_load(Window(keep), page, PageLoadKind::finished);
  }
}

void HeadlessWindowBackend::load_page(const url::Url& page) { commit(page); }

bool HeadlessWindowBackend::try_navigate(const url::Url& target) {
  if (plan_.on_navigation && !plan_.on_navigation(target)) return false;
  commit(target);
  return true;
}

void HeadlessWindowBackend::request_new_window(const url::Url& target) {
  if (plan_.on_new_window) (void)plan_.on_new_window(target, NewWindowFeatures{});
}

void HeadlessWindowBackend::request_close() {
  WindowEvent event(WindowEventKind::close_requested);
  emit(event);
  if (!event.close_prevented()) destroy();
}

void HeadlessWindowBackend::user_resize(double width, double height) {
  WindowEvent event(WindowEventKind::resized, width, height);
  emit(event);
}

void HeadlessWindowBackend::mark_gone_impl() {
  std::lock_guard lock(mutex_);
  record_.destroyed = true;
  record_.visible = false;
}

void HeadlessWindowBackend::end_page_impl() { current_page()->end(); }

std::optional<Window> HeadlessWindowBackend::live_window() {
  if (gone()) return std::nullopt;
  return Window(shared_self());
}

Result<void> HeadlessWindowBackend::send_to_document(const std::string& token, std::uint32_t id,
                                                     std::string json_text) {
  std::lock_guard lock(mutex_);
  if (record_.destroyed) return gone_error();
  // Messages for a document that is no longer shown are dropped, as the page would.
  if (document_token_for(document_) == token) record_.channel_messages.emplace_back(id, std::move(json_text));
  return {};
}

std::shared_ptr<PageLife> HeadlessWindowBackend::current_page() {
  std::lock_guard lock(mutex_);
  return page_;
}

std::string HeadlessWindowBackend::document_token() const {
  std::lock_guard lock(mutex_);
  return document_token_for(document_);
}

std::future<Reply> HeadlessWindowBackend::call(std::string command, nlohmann::json args,
                                               std::optional<std::string> frame_url, bool top_frame) {
  auto promise = std::make_shared<std::promise<Reply>>();
  auto future = promise->get_future();
  if (!plan_.page_bridge) {
    // Such a document has no bridge to call: the call never leaves the page.
    promise->set_value(Reply{false, nlohmann::json("the page has no bridge").dump()});
    return future;
  }
  std::string url;
  std::string token;
  {
    std::lock_guard lock(mutex_);
    url = frame_url ? *frame_url : (committed_ ? committed_->href() : std::string("about:blank"));
    token = document_token_for(document_);
  }
  auto source = document_source(std::weak_ptr<DocumentHost>(shared_self()), token);
  std::weak_ptr<detail::AppCore> weak_core = core();
  auto deliver = [weak_core, command = std::move(command), args = std::move(args), url = std::move(url), top_frame,
                  source, promise]() mutable {
    auto core = weak_core.lock();
    if (!core) return;
    core->handle_page_call(std::move(command), std::move(args), std::move(url), top_frame, source,
                           std::make_unique<PromiseResponder>(promise));
  };
  if (backend_.is_main_thread()) deliver();
  else backend_.post(std::move(deliver));
  return future;
}

// --- backend ------------------------------------------------------------------------

Result<void> HeadlessBackend::start(detail::AppCore& core) {
  core_ = core.weak_from_this();
  main_thread_ = std::this_thread::get_id();
  return {};
}

int HeadlessBackend::run_loop(std::function<void()> on_started) {
  {
    std::lock_guard lock(mutex_);
    running_ = true;
  }
  on_started();
  for (;;) {
    std::function<void()> next;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [&] { return !queue_.empty() || quit_code_.has_value(); });
      // Quitting waits for an empty queue: with two tasks queued, quit(3) lets both run, and
      // whatever they post, before the loop returns 3.
      if (queue_.empty() && quit_code_) break;
      next = std::move(queue_.front());
      queue_.pop_front();
    }
    next();
  }
  std::lock_guard lock(mutex_);
  running_ = false;
  ended_ = true;
  return *quit_code_;
}

bool HeadlessBackend::quit(int code) {
  // Tests drive the queue themselves, so the request is taken whether or not run_loop runs.
  std::lock_guard lock(mutex_);
  // Until the loop has ended, a later request replaces the code of an earlier one.
  if (ended_) return false;
  quit_code_ = code;
  wake_.notify_all();
  return true;
}

bool HeadlessBackend::post(std::function<void()> fn) {
  std::lock_guard lock(mutex_);
  if (ended_) return false;
  queue_.push_back(std::move(fn));
  wake_.notify_all();
  return true;
}

bool HeadlessBackend::is_main_thread() const { return std::this_thread::get_id() == main_thread_; }

Result<std::shared_ptr<WindowBackend>> HeadlessBackend::create_window(WindowPlan plan) {
  auto first = resolve_webview_url(plan.url);
  if (!first) return tl::unexpected(first.error());
  auto window = std::make_shared<HeadlessWindowBackend>(core_, *this, std::move(plan));
  // The first page commits once the window is registered, as a real load would.
  std::weak_ptr<HeadlessWindowBackend> weak = window;
  post([weak, page = *first] {
    if (auto w = weak.lock()) w->try_navigate(page);
  });
  return std::shared_ptr<WindowBackend>(window);
}

Result<void> HeadlessBackend::set_app_menu(const Menu& menu) {
  std::lock_guard lock(mutex_);
  menu_ = menu;
  return {};
}

Result<void> HeadlessBackend::add_tray_icon(TrayIconOptions options) {
  std::lock_guard lock(mutex_);
  trays_.push_back(std::move(options));
  return {};
}

Result<void> HeadlessBackend::open_uri(std::string_view uri) {
  std::lock_guard lock(mutex_);
  // A set error makes the call fail, and the address is then not added to the opened list.
  if (open_error_) return fail(ErrorCode::failed, *open_error_);
  opened_.emplace_back(uri);
  return {};
}

// The answer is fixed when the dialog is shown, so a later answer_dialogs affects only later
// dialogs. It is delivered through the queue, never from inside this call.
void HeadlessBackend::show_message_dialog(MessageDialogOptions options, DialogAnswer on_answer) {
  bool accepted = false;
  {
    std::lock_guard lock(mutex_);
    dialogs_.push_back(std::move(options));
    accepted = dialog_answer_;
  }
  post([on_answer = std::move(on_answer), accepted] {
    if (on_answer) on_answer(accepted);
  });
}

namespace {

// Holds the role and runs the release step, if there is one, when destroyed. Only the primary's
// guard has one.
class HeadlessGuard final : public InstanceGuard {
 public:
  HeadlessGuard(InstanceRole role, std::function<void()> release) : role_(role), release_(std::move(release)) {}
  ~HeadlessGuard() override {
    if (release_) release_();
  }
  InstanceRole role() const override { return role_; }

 private:
  InstanceRole role_;
  std::function<void()> release_;
};

}  // namespace

Result<std::unique_ptr<InstanceGuard>> HeadlessBackend::acquire_single_instance(
    const std::filesystem::path&, std::string_view, std::vector<std::string>, std::string,
    SecondInstanceCallback on_second_instance) {
  std::lock_guard lock(mutex_);
  if (instance_role_ != InstanceRole::primary)
    return std::make_unique<HeadlessGuard>(instance_role_, nullptr);
  auto callback = std::make_shared<SecondInstanceCallback>(std::move(on_second_instance));
  second_instance_ = callback;
  // The release clears the registration only if it is still this guard's own, so an old guard
  // cannot remove the callback of a newer one. It uses the backend, which must outlive the guard.
  auto release = [this, weak = std::weak_ptr<SecondInstanceCallback>(callback)] {
    std::lock_guard lock(mutex_);
    if (second_instance_ == weak.lock()) second_instance_.reset();
  };
  return std::make_unique<HeadlessGuard>(InstanceRole::primary, std::move(release));
}

std::vector<std::string> HeadlessBackend::opened_uris() const {
  std::lock_guard lock(mutex_);
  return opened_;
}

void HeadlessBackend::fail_opening(std::optional<std::string> error) {
  std::lock_guard lock(mutex_);
  open_error_ = std::move(error);
}

std::vector<MessageDialogOptions> HeadlessBackend::dialogs() const {
  std::lock_guard lock(mutex_);
  return dialogs_;
}

void HeadlessBackend::answer_dialogs(bool accepted) {
  std::lock_guard lock(mutex_);
  dialog_answer_ = accepted;
}

void HeadlessBackend::set_instance_role(InstanceRole role) {
  std::lock_guard lock(mutex_);
  instance_role_ = role;
}

// Returns false when no primary is registered or the loop has ended. The lock is released before
// post, which takes the same mutex, and the task shares the callback, so it stays valid if the
// guard goes first.
bool HeadlessBackend::hand_over(std::vector<std::string> args, std::string cwd) {
  std::shared_ptr<SecondInstanceCallback> callback;
  {
    std::lock_guard lock(mutex_);
    callback = second_instance_;
  }
  if (!callback) return false;
  return post([callback, args = std::move(args), cwd = std::move(cwd)]() mutable {
    if (*callback) (*callback)(std::move(args), std::move(cwd));
  });
}

// Also runs tasks that other tasks post, and returns once the queue is empty. A quit request does
// not stop it.
void HeadlessBackend::drain() {
  for (;;) {
    std::function<void()> next;
    {
      std::lock_guard lock(mutex_);
      if (queue_.empty()) return;
      next = std::move(queue_.front());
      queue_.pop_front();
    }
    next();
  }
}

// The condition is tested after at least one drain, even with a limit of zero. The short wait
// wakes early for new tasks and otherwise tests again after about 5 ms, which catches changes made
// by other threads without posting. The limit is checked between drains and does not interrupt a
// task.
bool HeadlessBackend::drain_until(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    drain();
    if (pred()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::unique_lock lock(mutex_);
    wake_.wait_for(lock, std::chrono::milliseconds(5), [&] { return !queue_.empty(); });
  }
}

// Drops the waiting tasks without running them; from then on post and quit return false.
void HeadlessBackend::end_loop() {
  std::lock_guard lock(mutex_);
  ended_ = true;
  queue_.clear();
}

std::shared_ptr<HeadlessWindowBackend> HeadlessBackend::window(std::string_view label) const {
  auto core = core_.lock();
  if (!core) return nullptr;
  return std::dynamic_pointer_cast<HeadlessWindowBackend>(core->find_window(label));
}

std::optional<Menu> HeadlessBackend::menu() const {
  std::lock_guard lock(mutex_);
  return menu_;
}

std::vector<TrayIconOptions> HeadlessBackend::tray_icons() const {
  std::lock_guard lock(mutex_);
  return trays_;
}

std::optional<int> HeadlessBackend::quit_code() const {
  std::lock_guard lock(mutex_);
  return quit_code_;
}

}  // namespace tovi::framework::headless
