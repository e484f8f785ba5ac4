// open_model_channel_blocking on an application of the headless backend: the business
// login's way to open a channel from a thread of its own.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include <thread>

#include "cloud_client/connection.h"
#include "cloud_model/model_channel.h"
#include "framework/app/runtime.h"
#include "tovi/build_config.h"
#include "support/program_app.h"

namespace tovi::cloud_model {
namespace {

namespace cc = tovi::cloud_client;
using namespace std::chrono_literals;

test::HeadlessApp connection_app() {
  framework::Builder builder;
  builder.manage<cc::Connection>();
  return test::make_app(std::move(builder));
}

bool permits_all_back() {
  for (int i = 0; i < 500 && GatePermit::available() != model_transport_permits; ++i)
    std::this_thread::sleep_for(10ms);
  return GatePermit::available() == model_transport_permits;
}

TEST(OpenModelChannelBlocking, GivesTheIdOrTheOpeningsMessageAndRefusesOnARuntimeWorker) {
  test::UserFolders folders;
  auto h = connection_app();
  ASSERT_TRUE(h.app);
  auto main = test::open_window(h, "main");
  ASSERT_TRUE(main);
  main->load_page(*url::Url::parse(std::string(build::cloud_app_url) + "/chat"));
  framework::Window window(main);

  auto refused = open_model_channel_blocking(window);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, cc::unverified_connection_message);
  EXPECT_EQ(GatePermit::available(), model_transport_permits);

  h.app->state<cc::Connection>().verified = true;
  auto id = open_model_channel_blocking(window);
  ASSERT_TRUE(id) << id.error().message;
  EXPECT_EQ(id->size(), 67u);
  EXPECT_EQ(id->substr(0, 3), "v3.");
  EXPECT_TRUE(permits_all_back());  // no session cookie: that channel ended at once

  // On a worker of the runtime it would wait for itself: it refuses at once instead.
  auto on_worker = [window]() -> asio::awaitable<framework::Result<std::string>> {
    co_return open_model_channel_blocking(window);
  };
  auto answer = asio::co_spawn(h.app->runtime().executor(), on_worker, asio::use_future);
  ASSERT_EQ(answer.wait_for(5s), std::future_status::ready);
  auto result = answer.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "open_model_channel_blocking was called on a runtime worker thread.");
  EXPECT_EQ(GatePermit::available(), model_transport_permits);
}

}  // namespace
}  // namespace tovi::cloud_model
