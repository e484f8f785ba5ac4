#include "framework/desktop/components.h"

#include <cmath>
#include <optional>

#include "framework/app/app_core.h"
#include "framework/app/backend.h"
#include "framework/app/hooks.h"
#include "framework/desktop/single_instance.h"
#include "framework/window/window_builder.h"

namespace tovi::framework {

namespace {

class SingleInstanceComponent final : public Component {
 public:
  explicit SingleInstanceComponent(SecondInstanceHandler handler) : handler_(std::move(handler)) {}
  std::string_view name() const override { return "single-instance"; }

  Result<void> initialize(App& app) override {
    // Without a folder for the guard the run goes on unguarded: the only such case is a
    // missing data folder, which the setup step reports with its own message.
    auto folder = app.core().paths().runtime_dir();
    if (!folder) return {};
    auto weak = std::weak_ptr<detail::AppCore>(app.core().shared_from_this());
    auto guard = app.backend().acquire_single_instance(
        *folder, app.config().identifier, current_command_line(), current_directory(),
        [weak, handler = handler_](std::vector<std::string> args, std::string cwd) {
          auto core = weak.lock();
          if (!core || !handler) return;
          App app(core);
          handler(app, std::move(args), std::move(cwd));
        });
    if (!guard) return tl::unexpected(guard.error());
    if ((*guard)->role() == InstanceRole::handed_over) app.exit_now(0);
    guard_ = std::move(*guard);
    return {};
  }

  void on_exit(App&) override { guard_.reset(); }

 private:
  SecondInstanceHandler handler_;
  std::unique_ptr<InstanceGuard> guard_;
};

class OpenerComponent final : public Component {
 public:
  std::string_view name() const override { return "opener"; }
  Result<void> initialize(App&) override { return {}; }
};

class WindowStateComponent final : public Component, public WindowObserver {
 public:
  explicit WindowStateComponent(WindowStateOptions options) : options_(std::move(options)) {}
  std::string_view name() const override { return "window-state"; }

  Result<void> initialize(App& app) override {
    // Without a data folder nothing is remembered; the program reports that folder's
    // absence itself, where it needs the folder.
    auto dir = app.app_data_dir();
    if (!dir) return {};
    store_.emplace(*dir / options_.file_name);
    store_->load();
    return {};
  }

  void prepare_window(WindowPlan& plan) override {
    if (!store_) return;
    auto size = store_->size_for(plan.label);
    if (!size) return;
    double width = size->width;
    double height = size->height;
    if (plan.min_inner_size) {
      width = std::max(width, plan.min_inner_size->width);
      height = std::max(height, plan.min_inner_size->height);
    }
    plan.inner_size = {width, height};
  }

  void window_event(const Window& window, const WindowEvent& event) override {
    if (!store_) return;
    if (event.kind() == WindowEventKind::resized && event.width() > 0 && event.height() > 0) {
      store_->remember(window.label(), WindowSize{static_cast<int>(std::lround(event.width())),
                                                  static_cast<int>(std::lround(event.height()))});
    } else if (event.is_close_request()) {
      (void)store_->save();
    }
  }

  void on_exit(App&) override {
    if (store_) (void)store_->save();
  }

 private:
  WindowStateOptions options_;
  std::optional<WindowStateStore> store_;
};

}  // namespace

std::unique_ptr<Component> single_instance_component(SecondInstanceHandler on_second_instance) {
  return std::make_unique<SingleInstanceComponent>(std::move(on_second_instance));
}

std::unique_ptr<Component> opener_component() { return std::make_unique<OpenerComponent>(); }

std::unique_ptr<Component> window_state_component(WindowStateOptions options) {
  return std::make_unique<WindowStateComponent>(std::move(options));
}

}  // namespace tovi::framework
