// The desktop's services behind the backend, on the headless backend: the opener, the
// message dialog and the single-instance guard, recorded and scripted.

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include <thread>

#include "framework/app/app_core.h"
#include "framework/app/runtime.h"
#include "framework/desktop/components.h"
#include "framework/desktop/dialog.h"
#include "framework/desktop/opener.h"
#include "support/test_app.h"

namespace tovi::test {
namespace {

using namespace std::chrono_literals;

// Drives the opener, the message dialog, the single-instance component and the web view folder
// option on an application built with the headless backend. The tests call the framework, then
// read what the backend recorded or what their own callbacks collected. Dialog answers and
// handed-over launches reach those callbacks only when the test drains the loop, so a check placed
// before drain() shows that nothing ran inside the call itself.
TEST(ServicesTest, TheOpenerHandsUrisToTheBackendWithOrWithoutAnApp) {
  UserFolders folders;
  auto h = make_test_app(fw::Builder());
  ASSERT_TRUE(fw::open_uri(*h.app, "https://elsewhere.example/a"));
  ASSERT_TRUE(fw::open_uri("https://elsewhere.example/b"));  // the application built last
  EXPECT_EQ(h.backend->opened_uris(),
            (std::vector<std::string>{"https://elsewhere.example/a", "https://elsewhere.example/b"}));
  h.backend->fail_opening("no handler for https");
  auto refused = fw::open_uri(*h.app, "https://elsewhere.example/c");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "no handler for https");
  // The refused address is not recorded, so the count stays at the two that were opened.
  EXPECT_EQ(h.backend->opened_uris().size(), 2u);
}

TEST(ServicesTest, DialogsAreRecordedAndAnsweredOnTheMainThreadAsScripted) {
  UserFolders folders;
  auto h = make_test_app(fw::Builder());
  const auto main_id = std::this_thread::get_id();
  fw::MessageDialogOptions options{"Desktop update", "Version 1.0.12 is ready.", fw::MessageDialogKind::question,
                                   fw::MessageDialogButtons::yes_no(), "main"};
  std::vector<std::pair<bool, bool>> answers;  // accepted, on the main thread
  auto record = [&](bool accepted) { answers.emplace_back(accepted, std::this_thread::get_id() == main_id); };
  std::thread([&] { fw::show_message_dialog(*h.app, options, record); }).join();
  // Scripted between the two dialogs on purpose. Both are answered in the same drain, yet the
  // first gets false and the second true, so an answer is settled when its dialog is requested.
  h.backend->answer_dialogs(true);
  fw::show_message_dialog(options, record);  // the application built last
  EXPECT_TRUE(answers.empty());  // answered from the loop, never inside the call
  h.backend->drain();
  EXPECT_EQ(answers, (std::vector<std::pair<bool, bool>>{{false, true}, {true, true}}));
  auto shown = h.backend->dialogs();
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_EQ(shown[0].title, "Desktop update");
  EXPECT_EQ(shown[0].buttons.reject_label, "No");
  EXPECT_EQ(shown[1].parent_label, "main");

  // A coroutine gets the answer on its own executor.
  fw::App app = *h.app;
  auto ask = [app, options]() -> asio::awaitable<bool> {
    auto copy = options;
    co_return co_await fw::ask_message_dialog(app, std::move(copy));
  };
  // The coroutine runs on the runtime's io_context while its dialog is answered from the main
  // loop, so this thread has to keep draining. Blocking on the future here would wait for an
  // answer that nobody delivers.
  auto future = asio::co_spawn(app.runtime().io_context(), std::move(ask), asio::use_future);
  ASSERT_TRUE(h.backend->drain_until([&] { return future.wait_for(0s) == std::future_status::ready; }));
  EXPECT_TRUE(future.get());
}

TEST(ServicesTest, TheSingleInstanceGuardHandsLaterLaunchesToTheHandlerWhileItIsHeld) {
  UserFolders folders;
  std::vector<std::string> seen;
  fw::Builder builder;
  // The handler writes the folder first and then the arguments, which is the order expected below.
  // It holds seen by reference, so seen is declared before the builder and the application.
  builder.component(fw::single_instance_component([&](fw::App&, std::vector<std::string> args, std::string cwd) {
    seen.push_back(cwd);
    seen.insert(seen.end(), args.begin(), args.end());
  }));
  auto h = make_test_app(std::move(builder));
  ASSERT_TRUE(h.app);
  ASSERT_TRUE(h.backend->hand_over({"/usr/bin/tovi-bot", "--flag"}, "/home/someone"));
  EXPECT_TRUE(seen.empty());  // on the main thread, from the loop
  h.backend->drain();
  EXPECT_EQ(seen, (std::vector<std::string>{"/home/someone", "/usr/bin/tovi-bot", "--flag"}));
  h.app->cleanup_before_exit();  // the guard goes with the exit clean-up
  EXPECT_FALSE(h.backend->hand_over({"/usr/bin/tovi-bot"}, "/"));

  // An instance that cannot reach the running one goes on alone, without the guard.
  fw::Builder alone;
  alone.component(fw::single_instance_component({}));
  auto backend = std::make_unique<fw::headless::HeadlessBackend>();
  // build() takes ownership of the backend, so this pointer is kept for scripting and checking it,
  // and is good only while built lives.
  auto* raw = backend.get();
  raw->set_instance_role(fw::InstanceRole::unguarded);
  auto built = std::move(alone).build(std::move(backend), test_context());
  ASSERT_TRUE(built) << built.error().message;
  EXPECT_FALSE(raw->hand_over({"/usr/bin/tovi-bot"}, "/"));
}

TEST(ServicesTest, TheWebViewDataFolderIsABuilderOption) {
  UserFolders folders;
  auto plain = make_test_app(fw::Builder());
  // The applications below are expected to share this data folder, so it is read once and reused.
  auto data = plain.app->app_data_dir();
  ASSERT_TRUE(data);
  EXPECT_EQ(plain.app->core().default_webview_dir(), *data / "webview");
  fw::Builder named;
  named.webview_data_folder("login-webview");
  auto h = make_test_app(std::move(named));
  EXPECT_EQ(h.app->core().default_webview_dir(), *data / "login-webview");
  fw::Builder absolute;
  // An absolute path is used as it stands, while the relative name above is placed under the data
  // folder.
  absolute.webview_data_folder(folders.root() / "views");
  auto a = make_test_app(std::move(absolute));
  EXPECT_EQ(a.app->core().default_webview_dir(), folders.root() / "views");
}

}  // namespace
}  // namespace tovi::test
