#pragma once

// The command registry: one entry per page command, each {name, argument decoder,
// handler}. Subsystems register their own commands; the dispatcher routes by name and
// knows none of them. A command either runs as a task on the runtime's worker pool (the
// default) or is answered at once on the main thread.
//
//   registry.add<Args>("store_model_keys", decode_store_model_keys, store_model_keys);
//   registry.add("cloud_shell_update_status", cloud_shell_update_status);  // no arguments
//
// A decoder reads the PageCall's arguments and returns the bridge's error text for the
// first one that is missing or of the wrong type; the handler then never runs.

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "framework/app/hooks.h"
#include "framework/bridge/page_call.h"
#include "framework/window/window.h"

namespace tovi::framework {

// A command's answer: the value to resolve with, or the message to reject with.
using CommandResult = tl::expected<nlohmann::ordered_json, std::string>;

template <typename Args>
using ArgumentDecoder = std::function<tl::expected<Args, std::string>(const PageCall&)>;
template <typename Args>
using TaskHandler = std::function<asio::awaitable<CommandResult>(Window, Args)>;
using PlainTaskHandler = std::function<asio::awaitable<CommandResult>(Window)>;
using MainThreadHandler = std::function<CommandResult(const PageCall&, const Window&)>;

struct CommandEntry {
  std::string name;
  // Exactly one of the two is set.
  // Decodes the arguments, then runs the handler, as one task.
  std::function<asio::awaitable<CommandResult>(const PageCall&, Window)> task;
  // Decodes and answers on the main thread, without waiting.
  MainThreadHandler main_thread;
};

class CommandRegistry {
 public:
  // A task command with decoded arguments.
  template <typename Args>
  CommandRegistry& add(std::string name, ArgumentDecoder<Args> decode, TaskHandler<Args> handle) {
    CommandEntry entry;
    entry.name = std::move(name);
    entry.task = [decode = std::move(decode), handle = std::move(handle)](const PageCall& call,
                                                                         Window window) -> asio::awaitable<CommandResult> {
      auto args = decode(call);
      if (!args) co_return tl::unexpected(args.error());
      CommandResult result = co_await handle(std::move(window), std::move(*args));
      co_return result;
    };
    return add_entry(std::move(entry));
  }
  // A task command that takes no arguments.
  CommandRegistry& add(std::string name, PlainTaskHandler handle);
  // A command answered at once on the main thread.
  CommandRegistry& add_main_thread(std::string name, MainThreadHandler handle);

  const CommandEntry* find(std::string_view name) const;
  std::vector<std::string> names() const;
  // A name registered twice; the build refuses such a registry.
  const std::vector<std::string>& duplicates() const { return duplicates_; }

 private:
  CommandRegistry& add_entry(CommandEntry entry);
  std::vector<CommandEntry> entries_;
  std::vector<std::string> duplicates_;
};

// The command handler the application installs: routes each call that passed the ACL
// check to its entry by exact name; false for a name that is not registered.
CommandHandler command_dispatcher(std::shared_ptr<const CommandRegistry> registry);

}  // namespace tovi::framework
