/*
 * Carries the application from start-up to exit. AppCore holds the shared state: components,
 * windows, the worker runtime and the one-time clean-up; App is a handle that forwards to it.
 * App::run creates the configured windows, runs the setup hook, reports ready, and after the loop
 * ends leaves through exit_now. Components, windows and kept objects have a lock each, and
 * components are called from a copied list with no lock held, so they may call back into the core.
 */
#include "framework/app/app.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "framework/app/app_core.h"
#include "framework/bridge/bridge.h"
#include "framework/window/window_builder.h"

namespace tovi::framework {

namespace detail {

// paths_ reads the member context_, because the parameter has been moved from by then; context_
// must therefore stay declared before paths_.
AppCore::AppCore(AppContext context, std::unique_ptr<Backend> backend, std::shared_ptr<StateMap> states)
    : context_(std::move(context)),
      backend_(std::move(backend)),
      states_(std::move(states)),
      paths_(context_.config.identifier) {}

AppCore::~AppCore() = default;

namespace {
std::mutex last_built_mutex;
// Weak, so this global does not keep the core alive: last_built gives null before the first
// mark_built and after the core is destroyed.
std::weak_ptr<AppCore> last_built_core;
}  // namespace

std::shared_ptr<AppCore> AppCore::last_built() {
  std::lock_guard lock(last_built_mutex);
  return last_built_core.lock();
}

void AppCore::mark_built() {
  std::lock_guard lock(last_built_mutex);
  // Needs a core already owned by a shared_ptr; called from the constructor it would store an
  // empty pointer.
  last_built_core = weak_from_this();
}

// An absolute folder is used as it stands and needs no data directory. A relative one is placed
// below the data directory, whose error is passed on.
Result<std::filesystem::path> AppCore::default_webview_dir() const {
  if (webview_folder.is_absolute()) return webview_folder;
  return paths_.app_data_dir().map([this](std::filesystem::path dir) { return dir / webview_folder; });
}

Runtime& AppCore::runtime() {
  // Started on first use so that a second instance, which ends during the build, never
  // starts threads.
  std::call_once(runtime_once_, [this] { runtime_ = std::make_unique<Runtime>(); });
  return *runtime_;
}

// The component joins the list before it is initialized, so its on_exit runs at clean-up even when
// initialize fails. The lock is released first, which lets initialize add further components. The
// raw pointer stays valid because growing the vector moves the owning pointers, not the
// components.
Result<void> AppCore::initialize_component(std::unique_ptr<Component> component) {
  Component* raw = component.get();
  {
    std::lock_guard lock(components_mutex_);
    components_.push_back(std::move(component));
  }
  App app = handle();
  auto started = raw->initialize(app);
  // Keeps the error code and puts the component's name in front of the message, as in "name:
  // message".
  if (!started) return fail(started.error().code, fmt::format("{}: {}", raw->name(), started.error().message));
  return {};
}

std::vector<Component*> AppCore::components() const {
  std::lock_guard lock(components_mutex_);
  std::vector<Component*> out;
  out.reserve(components_.size());
  for (const auto& c : components_) out.push_back(c.get());
  return out;
}

// Claims a label before its window exists, so two builds under way cannot both take it. The claim
// ends in register_window or in release_label.
Result<void> AppCore::reserve_label(const std::string& label) {
  std::lock_guard lock(windows_mutex_);
  if (windows_.contains(label) || std::find(reserved_labels_.begin(), reserved_labels_.end(), label) != reserved_labels_.end())
    return fail(ErrorCode::failed, fmt::format("a window labelled \"{}\" already exists", label));
  reserved_labels_.push_back(label);
  return {};
}

void AppCore::release_label(const std::string& label) {
  std::lock_guard lock(windows_mutex_);
  std::erase(reserved_labels_, label);
}

void AppCore::register_window(const std::string& label, std::shared_ptr<WindowBackend> window) {
  std::lock_guard lock(windows_mutex_);
  // The claim is swapped for the window under one lock, so the label is at no moment free.
  std::erase(reserved_labels_, label);
  windows_[label] = std::move(window);
}

void AppCore::unregister_window(const std::string& label) {
  // Declared before the lock guard on purpose: locals are destroyed in reverse order, so the mutex
  // is unlocked before the window may be destroyed.
  std::shared_ptr<WindowBackend> dropped;  // released outside the lock
  std::lock_guard lock(windows_mutex_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return;
  dropped = std::move(it->second);
  windows_.erase(it);
}

// The caller shares ownership, so the window object outlasts an unregister_window that happens
// meanwhile.
std::shared_ptr<WindowBackend> AppCore::find_window(std::string_view label) const {
  std::lock_guard lock(windows_mutex_);
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : it->second;
}

std::vector<std::shared_ptr<WindowBackend>> AppCore::all_windows() const {
  std::lock_guard lock(windows_mutex_);
  std::vector<std::shared_ptr<WindowBackend>> out;
  for (const auto& [label, w] : windows_) out.push_back(w);
  return out;
}

// Observers run in the order they were added, each seeing the plan as the earlier ones left it.
void AppCore::prepare_window(WindowPlan& plan) {
  for (Component* c : components())
    if (auto* observer = dynamic_cast<WindowObserver*>(c)) observer->prepare_window(plan);
}

// Components come first, then the window's own listeners, then the application's handler. All
// receive the same event, even after one has prevented the close. True means a close request that
// was prevented.
bool AppCore::emit_window_event(const Window& window, WindowEvent& event) {
  for (Component* c : components())
    if (auto* observer = dynamic_cast<WindowObserver*>(c)) observer->window_event(window, event);
  window.backend().events().deliver(window, event);
  if (window_event_handler) window_event_handler(window, event);
  return event.is_close_request() && event.close_prevented();
}

void AppCore::handle_page_call(std::string command, nlohmann::json args, std::string frame_url, bool top_frame,
                               std::shared_ptr<PageCallSource> source, std::unique_ptr<PageCallResponder> responder) {
  BridgeCall call{std::move(command), std::move(args), std::move(frame_url), top_frame, std::move(source),
                  std::move(responder)};
  dispatch_page_call(*this, std::move(call));
}

void AppCore::keep_alive(std::shared_ptr<void> object) {
  std::lock_guard lock(keep_alive_mutex_);
  kept_alive_.push_back(std::move(object));
}

// Runs once; a second thread calling it waits for the first to finish. An on_exit step must not
// call it again, since re-entering the same once flag deadlocks.
void AppCore::cleanup() {
  std::call_once(cleanup_once_, [this] {
    App app = handle();
    auto list = components();
    // Last added, first ended: components A, B, C exit as C, B, A, so a later one can still use
    // those before it. A standard exception from one step is reported and the rest still run.
    for (auto it = list.rbegin(); it != list.rend(); ++it) {
      try {
        (*it)->on_exit(app);
      } catch (const std::exception& e) {
        // The name is printed by length, because it need not end in a null character.
        std::fprintf(stderr, "exit step of %.*s failed: %s\n", static_cast<int>((*it)->name().size()),
                     (*it)->name().data(), e.what());
      }
    }
    // Comes after the exit steps so that they can still use the runtime. The pointer is tested
    // directly, as runtime() would start one just to stop it.
    if (runtime_) runtime_->shutdown();
    std::fflush(nullptr);
  });
}

}  // namespace detail

const AppContext& App::context() const { return core_->context(); }
const AppConfig& App::config() const { return core_->context().config; }

std::optional<Window> App::get_window(std::string_view label) const {
  if (auto w = core_->find_window(label)) return Window(std::move(w));
  return std::nullopt;
}

std::vector<Window> App::windows() const {
  std::vector<Window> out;
  for (auto& w : core_->all_windows()) out.emplace_back(std::move(w));
  return out;
}

Result<void> App::add_component(std::unique_ptr<Component> component) const {
  return core_->initialize_component(std::move(component));
}

Result<std::filesystem::path> App::app_data_dir() const { return core_->paths().app_data_dir(); }
Result<std::filesystem::path> App::app_log_dir() const { return core_->paths().app_log_dir(); }

Runtime& App::runtime() const { return core_->runtime(); }

Result<void> App::set_menu(Menu menu) const {
  if (!is_main_thread()) return fail(ErrorCode::failed, "the application menu can be set on the main thread only");
  return core_->backend().set_app_menu(menu);
}

Result<void> App::add_tray_icon(TrayIconOptions options) const {
  if (!is_main_thread()) return fail(ErrorCode::failed, "a tray icon can be added on the main thread only");
  return core_->backend().add_tray_icon(std::move(options));
}

bool App::is_main_thread() const { return core_->backend().is_main_thread(); }

// On the main thread `fn` has finished when this returns, so the caller must hold no lock that
// `fn` takes. From other threads it is only queued, and true does not mean it has run.
bool App::run_on_main_thread(std::function<void()> fn) const {
  if (is_main_thread()) {
    fn();
    return true;
  }
  return core_->backend().post(std::move(fn));
}

void App::keep_alive(std::shared_ptr<void> object) const { core_->keep_alive(std::move(object)); }

void App::exit(int code) const {
  // When the backend accepts the request, the loop ends and run() does the clean-up; otherwise
  // both happen here at once.
  if (!core_->backend().quit(code)) exit_now(code);
}

void App::cleanup_before_exit() const { core_->cleanup(); }

void App::exit_now(int code) const {
  // std::exit does not unwind the stack, so the clean-up is called explicitly; if it already ran,
  // only the exit remains.
  core_->cleanup();
  std::exit(code);
}

// Does not return: the process ends in exit_now with the loop's code.
void App::run(RunEventHandler on_event) const {
  App app = *this;
  int code = core_->backend().run_loop([app, on_event]() mutable {
    // Windows the configuration marks for creation come first, then the setup hook.
    for (const WindowConfig& config : app.config().windows) {
      if (!config.create) continue;
      auto builder = WindowBuilder::from_config(app, config);
      // A failed from_config and a failed build end in the same result, so one branch reports
      // both.
      auto built = builder ? builder->build() : tl::unexpected(builder.error());
      if (!built) {
        std::fprintf(stderr, "Failed to setup app: error encountered while creating window \"%s\": %s\n",
                     config.label.c_str(), built.error().message.c_str());
        // _Exit flushes no stream and runs no exit steps, so the message is flushed by hand.
        std::fflush(stderr);
        std::_Exit(101);
      }
    }
    if (auto& hook = app.core().setup_hook) {
      auto result = hook(app);
      if (!result) {
        std::fprintf(stderr, "Failed to setup app: error encountered during setup hook: %s\n",
                     result.error().message.c_str());
        // The components' exit steps still run, so that what they buffered (the log) is kept.
        app.exit_now(101);
      }
    }
    if (on_event) on_event(app, RunEvent{RunEventKind::ready, 0});
  });
  // Sent before the clean-up, while components and runtime are still up for the handler to use.
  if (on_event) on_event(app, RunEvent{RunEventKind::exit, code});
  exit_now(code);
}

Backend& App::backend() const { return core_->backend(); }
StateMap& App::states() const { return core_->states(); }
std::vector<Component*> App::component_list() const { return core_->components(); }

}  // namespace tovi::framework
