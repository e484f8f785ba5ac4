/*
 * Keeps the commands by name and builds the handler that dispatch_page_call asks for application
 * commands. An entry holds either a main-thread function, answered before the dispatcher returns,
 * or a coroutine, spawned on the runtime with the call moved into it. Both ways fetch the calling
 * window first and reject the call when that fails.
 */
#include "framework/bridge/commands.h"

#include <algorithm>

#include "framework/app/app.h"
#include "framework/app/runtime.h"

namespace tovi::framework {

namespace {

void answer(PageCall& call, const CommandResult& result) {
  if (result) call.resolve(*result);
  else call.reject(result.error());
}

// One task: the calling window first, then the command; its answer goes to the page.
// The entry lives in the registry, which the dispatcher keeps for the application's life.
asio::awaitable<void> run_task(std::shared_ptr<const CommandRegistry> registry, const CommandEntry* entry,
                               PageCall call) {
  // Looked up when the task starts, not at dispatch, as the window may have closed in between.
  auto window = call.window();
  if (!window) {
    call.reject(window.error().message);
    co_return;
  }
  CommandResult result = co_await entry->task(call, std::move(*window));
  answer(call, result);
}

}  // namespace

CommandRegistry& CommandRegistry::add(std::string name, PlainTaskHandler handle) {
  CommandEntry entry;
  entry.name = std::move(name);
  // The handler stays in this closure, not in the coroutine's frame, so the entry must outlive the
  // tasks it starts.
  entry.task = [handle = std::move(handle)](const PageCall&, Window window) -> asio::awaitable<CommandResult> {
    CommandResult result = co_await handle(std::move(window));
    co_return result;
  };
  return add_entry(std::move(entry));
}

CommandRegistry& CommandRegistry::add_main_thread(std::string name, MainThreadHandler handle) {
  CommandEntry entry;
  entry.name = std::move(name);
  entry.main_thread = std::move(handle);
  return add_entry(std::move(entry));
}

CommandRegistry& CommandRegistry::add_entry(CommandEntry entry) {
  // The first registration of a name wins; a later one is dropped and only its name is noted.
  if (find(entry.name)) duplicates_.push_back(entry.name);
  else entries_.push_back(std::move(entry));
  return *this;
}

const CommandEntry* CommandRegistry::find(std::string_view name) const {
  auto it = std::find_if(entries_.begin(), entries_.end(), [&](const CommandEntry& e) { return e.name == name; });
  return it == entries_.end() ? nullptr : &*it;
}

std::vector<std::string> CommandRegistry::names() const {
  std::vector<std::string> names;
  for (const auto& entry : entries_) names.push_back(entry.name);
  return names;
}

CommandHandler command_dispatcher(std::shared_ptr<const CommandRegistry> registry) {
  return [registry = std::move(registry)](App& app, PageCall& call) {
    const CommandEntry* entry = registry->find(call.command());
    // The call is left untouched and unanswered here, so dispatch_page_call rejects it as not
    // found.
    if (!entry) return false;
    if (entry->main_thread) {
      auto window = call.window();
      if (!window) call.reject(window.error().message);
      else answer(call, entry->main_thread(call, *window));
      return true;
    }
    // `entry` points into the registry, so the task gets its own shared_ptr to keep it valid
    // across suspensions. `call` is moved-from after this line, and returning true tells the
    // caller not to use it.
    app.runtime().spawn(run_task(registry, entry, std::move(call)));
    return true;
  };
}

}  // namespace tovi::framework
