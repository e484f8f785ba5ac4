// The shell's operations reached through the application handle, on the headless backend:
// they find the Connection the application manages and the window's own cookie store.

#include <gtest/gtest.h>
#include <tovi/build_config.h>

#include <atomic>
#include <thread>

#include "cloud_client/connection.h"
#include "cloud_client/connection_commands.h"
#include "cloud_client/session_cookie.h"
#include "support/program_app.h"

namespace tovi::test {
namespace {

namespace cc = tovi::cloud_client;

const std::string app_url(build::cloud_app_url);

// Manages a default-constructed Connection, which the tests then reach through
// h.app->state<cc::Connection>(). The app is built afresh for each test, so a flag or message set
// in one does not carry over to the next.
HeadlessApp connection_app() {
  fw::Builder builder;
  builder.manage<cc::Connection>();
  return make_app(std::move(builder));
}

TEST(AppBindings, VerifiedCloudBaseReadsTheManagedConnection) {
  UserFolders folders;
  auto h = connection_app();
  ASSERT_TRUE(h.app);
  auto main = open_window(h, "main");
  ASSERT_TRUE(main);
  fw::Window window(main);
  main->load_page(*url::Url::parse(app_url + "/chat"));

  // The refusal is checked before the flag is set. Window and page stay the same for both calls,
  // so verified alone decides the outcome. The base that comes back is the application URL plus
  // "/", not the loaded /chat page.
  EXPECT_EQ(cc::verified_cloud_base(window).error().message, cc::unverified_connection_message);
  h.app->state<cc::Connection>().verified = true;
  auto base = cc::verified_cloud_base(window);
  ASSERT_TRUE(base);
  EXPECT_EQ(base->href(), app_url + "/");
}

TEST(AppBindings, ConnectionInfoHandsOutTheManagedPendingMessage) {
  UserFolders folders;
  auto h = connection_app();
  ASSERT_TRUE(h.app);
  auto main = open_window(h, "main");
  ASSERT_TRUE(main);
  **h.app->state<cc::Connection>().pending_error.lock() = "left by the watchdog";
  auto info = cc::cloud_connection_info(fw::Window(main));
  ASSERT_TRUE(info) << info.error();
  EXPECT_EQ((*info)["error"], "left by the watchdog");
  // The call above took the message out. The first star goes through the lock guard and the second
  // reads the optional, which must now be empty.
  EXPECT_FALSE(**h.app->state<cc::Connection>().pending_error.lock());
}

TEST(AppBindings, SessionCookieComesFromTheWindowsStoreOffTheMainThread) {
  UserFolders folders;
  auto h = connection_app();
  ASSERT_TRUE(h.app);
  auto main = open_window(h, "main");
  ASSERT_TRUE(main);
  fw::Cookie session;
  session.name = std::string(cc::session_cookie_name);
  session.value = "abc";
  session.domain = std::string(build::cloud_host);
  session.path = "/";
  session.secure = true;
  main->set_cookies({session});

  std::optional<std::string> read;
  std::atomic<bool> done{false};
  // The cookie is read on a worker while this thread keeps draining the backend, so work handed to
  // it can run. Joining first would leave nobody draining. The plain optional needs no lock,
  // because it is read only after join().
  std::thread worker([&] {
    read = cc::read_session_cookie(fw::Window(main), *url::Url::parse(app_url + "/"));
    done = true;
  });
  h.backend->drain_until([&] { return done.load(); }, std::chrono::seconds(5));
  worker.join();
  EXPECT_EQ(read, std::string(cc::session_cookie_name) + "=abc");
}

}  // namespace
}  // namespace tovi::test
