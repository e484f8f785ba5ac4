#include "cloud_client/run.h"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <optional>
#include <string>

#include "cloud_client/app_context.h"
#include "cloud_client/connection.h"
#include "cloud_client/connection_commands.h"
#include "cloud_client/log_plugin.h"
#include "cloud_client/setup.h"
#include "cloud_client/window_handlers.h"
#include "framework/app/builder.h"
#include "framework/desktop/components.h"
#include "framework/config/context.h"
#include "framework/app/backend.h"
#include "logging/log.h"

namespace tovi::cloud_client {

namespace {

constexpr std::size_t context_stack_size = 8 * 1024 * 1024;

// _Exit runs no destructors or atexit handlers and need not flush stdio, so the log is uninstalled
// and the open output streams are flushed by hand first.
[[noreturn]] void fail(const std::string& line) {
  std::fprintf(stderr, "%s\n", line.c_str());
  logging::uninstall();  // keeps what the log already has
  std::fflush(nullptr);
  std::_Exit(101);
}

// Lives on the creating thread's stack and reaches the worker by pointer. No lock guards it: the
// creator leaves it alone from pthread_create until pthread_join returns, then reads the outcome.
struct ContextJob {
  ContextInputs inputs;
  std::optional<framework::AppContext> context;
  std::string panic;  // the exception's message, when it ended by one
  bool panicked = false;
};

void* context_thread_main(void* data) {
  auto* job = static_cast<ContextJob*>(data);
  // An exception leaving a thread's start function would end in std::terminate, so it is turned
  // into a flag that the creator reads after the join.
  try {
    job->context.emplace(build_app_context(std::move(job->inputs.assets), std::move(job->inputs.global_script_hashes),
                                           std::move(job->inputs.document_script_hashes)));
  } catch (const std::exception& e) {
    job->panicked = true;
    job->panic = e.what();
  } catch (...) {
    // Without a std::exception there is no message to keep; the flag alone reports the failure and
    // panic stays empty.
    job->panicked = true;
  }
  return nullptr;
}

}  // namespace

// The whole context is built on a thread of its own with an 8 MiB stack.
framework::AppContext build_context_on_its_thread() {
  ContextJob job{prepare_context_inputs(), std::nullopt, {}, false};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, context_stack_size);
  pthread_t thread;
  const int started = pthread_create(&thread, &attr, context_thread_main, &job);
  pthread_attr_destroy(&attr);
  // pthread_create returns its error code instead of setting errno, so started itself goes to
  // strerror.
  if (started != 0) fail(std::string("unable to create thread with 8MiB stack: ") + std::strerror(started));
  pthread_join(thread, nullptr);
  if (job.panicked || !job.context) {
    if (!job.panic.empty()) std::fprintf(stderr, "%s\n", job.panic.c_str());
    fail("the generated context panicked during its creation");
  }
  return std::move(*job.context);
}

framework::Builder assemble_app(ShellParts parts) {
  framework::Builder builder;
  builder.component(framework::single_instance_component(
      [](framework::App& app, std::vector<std::string> args, std::string cwd) {
        on_second_instance(app, std::move(args), std::move(cwd));
      }));
  builder.component(cloud_log_plugin());
  builder.component(framework::opener_component());
  builder.component(framework::window_state_component());

  for (auto& manage : parts.states_before) manage(builder);
  builder.manage<Connection>();
  for (auto& manage : parts.states_after) manage(builder);
  builder.manage<ShellHooks>(std::move(parts.hooks));

  // The registry is filled with the connection commands, then with each subsystem's, and moved
  // into the builder only once complete.
  framework::CommandRegistry registry;
  register_connection_commands(registry);
  for (auto& add : parts.commands) add(registry);
  builder.commands(std::move(registry));
  builder.on_window_event(on_main_window_event);
  builder.setup(setup_app);
  builder.webview_data_folder("login-webview");
  return builder;
}

void run(std::unique_ptr<framework::Backend> backend, ShellParts parts) {
  framework::Builder builder = assemble_app(std::move(parts));
  framework::AppContext context = build_context_on_its_thread();

  auto app = std::move(builder).build(std::move(backend), std::move(context));
  if (!app) fail("the Tovi Bot cloud window could not be created: " + app.error().message);
  app->run();
}

}  // namespace tovi::cloud_client
