/*
 * Collects an application's parts through chained setters, then turns them into a running core in
 * one step. The setters only store what they get; problems found on the way go into a list that
 * build() checks before it creates anything. build() moves the parts into a shared AppCore, starts
 * the backend, initialises the components and returns a handle.
 */
#include "framework/app/builder.h"

#include <fmt/format.h>

#include "framework/app/app_core.h"
#include "framework/app/backend.h"
#include "framework/config/context.h"

namespace tovi::framework {

Builder::Builder() : states_(std::make_shared<StateMap>()) {}
Builder::Builder(Builder&&) noexcept = default;
Builder& Builder::operator=(Builder&&) noexcept = default;
Builder::~Builder() = default;

Builder& Builder::component(std::unique_ptr<Component> component) {
  components_.push_back(std::move(component));
  return *this;
}

Builder& Builder::invoke_handler(CommandHandler handler) {
  // Shares one slot with commands(), so whichever of the two is called last wins.
  command_handler_ = std::move(handler);
  return *this;
}

Builder& Builder::commands(CommandRegistry registry) {
  // Must come before the registry is moved below. With duplicates "a" and "b", build() reports
  // only "a".
  for (const auto& name : registry.duplicates()) errors_.push_back("command registered twice: " + name);
  command_handler_ = command_dispatcher(std::make_shared<const CommandRegistry>(std::move(registry)));
  return *this;
}

Builder& Builder::on_window_event(WindowEventHandler handler) {
  window_event_handler_ = std::move(handler);
  return *this;
}

Builder& Builder::setup(SetupHook hook) {
  setup_hook_ = std::move(hook);
  return *this;
}

Builder& Builder::webview_data_folder(std::filesystem::path folder) {
  webview_folder_ = std::move(folder);
  return *this;
}

Result<App> Builder::build(std::unique_ptr<Backend> backend, AppContext context) && {
  if (!errors_.empty()) return fail(ErrorCode::failed, errors_.front());
  if (!backend) return fail(ErrorCode::failed, "no backend");
  // Leaves states_ null, so the builder cannot take manage() calls afterwards.
  auto core = std::make_shared<detail::AppCore>(std::move(context), std::move(backend), std::move(states_));
  core->command_handler = std::move(command_handler_);
  core->window_event_handler = std::move(window_event_handler_);
  core->setup_hook = std::move(setup_hook_);
  core->webview_folder = std::move(webview_folder_);
  if (auto started = core->backend().start(*core); !started) return tl::unexpected(started.error());
  // Precedes the components, so last_built() can already find this application while they
  // initialise.
  core->mark_built();
  for (auto& component : components_) {
    if (auto ok = core->initialize_component(std::move(component)); !ok) return tl::unexpected(ok.error());
  }
  components_.clear();
  return core->handle();
}

}  // namespace tovi::framework
