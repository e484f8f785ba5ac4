/*
 * Calls the two connection commands directly, with a fake window as the caller and a Connection
 * owned by the test. cloud_connection_info is a plain call that reports fixed facts and takes the
 * pending message. connect_cloud is a coroutine, so the fixture spawns it on a Runtime and waits
 * on a future for its result. Most of its tests pass in a small handshake function to steer the
 * outcome and then look at the connecting flag, which both commands' state shares. The last test
 * runs the real handshake against a local HTTPS server and follows the deployment identity across
 * three calls.
 */
#include <gtest/gtest.h>
#include <tovi/build_config.h>

#include <asio/co_spawn.hpp>

#include <cstdlib>
#include <filesystem>
#include <future>
#include <latch>
#include <stdexcept>

#include "cloud_client/connection_commands.h"
#include "framework/app/runtime.h"
#include "support/temp_dir.h"
#include "unit/cloud_client/fake_window.h"
#include "unit/net/https_standin.h"

using namespace std::chrono_literals;
using namespace tovi::cloud_client;
using tovi::framework::Runtime;
using tovi::test::FakeWindow;
namespace fs = std::filesystem;

namespace {

const std::string host(tovi::build::cloud_host);
const std::string app_url(tovi::build::cloud_app_url);
const char* local_only = "只有本地连接页面可以请求连接。";

// Flattens success and refusal into one string, so a single comparison covers both. A successful
// connect_cloud gives "null", and a refusal gives "rejected: " and its message.
std::string dump(const CommandResult& result) { return result ? result->dump() : "rejected: " + result.error(); }

// Throws while the guard is held, so the lock is released during unwinding and counts as poisoned
// from then on. The exception is swallowed here, and the next command to lock the value has to
// cope.
void poison(auto& value) {
  try {
    auto guard = value.lock();
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
}

TEST(CloudConnectionInfo, FixedFactsInTheirOrderWithNullError) {
  Connection connection;
  auto window = tovi::test::window_of(std::make_shared<FakeWindow>("main", "tovi://localhost/"));
  auto info = cloud_connection_info(window, connection);
  ASSERT_TRUE(info) << info.error();
  // Comparing the dumped text pins the order of the keys as well as their values.
  EXPECT_EQ(info->dump(), R"({"profile":"cloud-client","serverOrigin":")" + app_url +
                              R"(","protocolVersion":1,"shellVersion":"1.0.11","error":null})");
  EXPECT_TRUE((*info)["protocolVersion"].is_number_unsigned());
}

TEST(CloudConnectionInfo, HandsAPendingMessageOutOnce) {
  Connection connection;
  auto window = tovi::test::window_of(std::make_shared<FakeWindow>("main", "tovi://localhost/"));
  **connection.pending_error.lock() = "云端页面加载未完成。";
  connection.identity_changed = true;  // still answered after an identity change
  // The first call moves the message out, so the second one reports null. The page therefore shows
  // a failure once and not again on every reload.
  EXPECT_EQ((*cloud_connection_info(window, connection))["error"], "云端页面加载未完成。");
  EXPECT_TRUE((*cloud_connection_info(window, connection))["error"].is_null());
}

TEST(CloudConnectionInfo, RefusesOtherCallersAndAPoisonedLock) {
  Connection connection;
  **connection.pending_error.lock() = "kept";
  for (auto [label, url] : std::vector<std::pair<std::string, std::string>>{
           {"main", app_url + "/sign"}, {"main", "tovi://localhost/index.html"}, {"business-login", "tovi://localhost/"}}) {
    auto window = tovi::test::window_of(std::make_shared<FakeWindow>(label, url));
    EXPECT_EQ(dump(cloud_connection_info(window, connection)), std::string("rejected: ") + local_only) << label << url;
  }
  EXPECT_EQ(**connection.pending_error.lock(), "kept");  // a refused call takes nothing

  poison(connection.pending_error);
  auto window = tovi::test::window_of(std::make_shared<FakeWindow>("main", "tovi://localhost/"));
  EXPECT_EQ(dump(cloud_connection_info(window, connection)), "rejected: 无法读取连接状态。");
}

class ConnectCloudTest : public ::testing::Test {
 protected:
  // Starts the command as the dispatcher would, as a task on the worker pool.
  std::future<CommandResult> start(tovi::framework::Window window, HandshakeRunner handshake) {
    // Shared with the completion handler, which may run after start() has returned and so must
    // keep the promise alive itself.
    auto promise = std::make_shared<std::promise<CommandResult>>();
    auto future = promise->get_future();
    asio::co_spawn(runtime_.executor(), connect_cloud(std::move(window), connection_, runtime_, std::move(handshake)),
                   [promise](std::exception_ptr error, CommandResult result) {
                     if (error) promise->set_exception(error);
                     else promise->set_value(std::move(result));
                   });
    return future;
  }
  CommandResult run(tovi::framework::Window window, HandshakeRunner handshake) {
    auto future = start(std::move(window), std::move(handshake));
    // The wait is bounded, so a command that never completes becomes a failed test and not a hung
    // run.
    if (future.wait_for(10s) != std::future_status::ready) {
      ADD_FAILURE() << "connect_cloud did not finish";
      return tl::unexpected(std::string("hung"));
    }
    return future.get();
  }
  tovi::framework::Window local_page() const {
    return tovi::test::window_of(std::make_shared<FakeWindow>("main", "tovi://localhost/"));
  }

  Runtime runtime_{2};
  Connection connection_;
};

// An empty optional means success and a text is the reason for refusal, passed on unchanged. An
// exception becomes a general message, and its own text "boom" does not reach the page. The
// connecting flag must be cleared on all three ways out, or every later attempt would be refused.
TEST_F(ConnectCloudTest, ResultsOfTheHandshake) {
  int calls = 0;
  EXPECT_EQ(dump(run(local_page(), [&](const auto&) { ++calls; return std::nullopt; })), "null");
  EXPECT_FALSE(connection_.connecting);
  EXPECT_EQ(dump(run(local_page(), [&](const auto&) { ++calls; return std::optional<std::string>("云服务尚未就绪，请稍后重试。"); })),
            "rejected: 云服务尚未就绪，请稍后重试。");
  EXPECT_FALSE(connection_.connecting);  // accepted again at once after a failure
  EXPECT_EQ(dump(run(local_page(), [&](const auto&) -> std::optional<std::string> { ++calls; throw std::runtime_error("boom"); })),
            "rejected: 连接未完成，请重试。");
  EXPECT_FALSE(connection_.connecting);
  EXPECT_EQ(calls, 3);
}

TEST_F(ConnectCloudTest, RefusalsChangeNothingAndStartNoHandshake) {
  int calls = 0;
  auto count = [&](const auto&) { ++calls; return std::optional<std::string>(); };
  for (auto [label, url] : std::vector<std::pair<std::string, std::string>>{
           {"main", app_url + "/sign"}, {"mcp-login-1", "tovi://localhost/"}}) {
    auto window = tovi::test::window_of(std::make_shared<FakeWindow>(label, url));
    EXPECT_EQ(dump(run(window, count)), std::string("rejected: ") + local_only);
  }

  // Set by hand to stand for a handshake in progress. The refused call must leave the flag alone:
  // clearing it would let the next call start a second handshake beside the first.
  connection_.connecting = true;
  EXPECT_EQ(dump(run(local_page(), count)), "rejected: 正在连接，请稍候。");
  EXPECT_TRUE(connection_.connecting);  // the running handshake keeps its flag
  connection_.connecting = false;

  connection_.identity_changed = true;
  // Asked twice because the refusal is lasting: an attempt does not reset identity_changed.
  EXPECT_EQ(dump(run(local_page(), count)), "rejected: 请退出并重新打开客户端，以重新登录。");
  EXPECT_EQ(dump(run(local_page(), count)), "rejected: 请退出并重新打开客户端，以重新登录。");
  EXPECT_FALSE(connection_.connecting);
  EXPECT_EQ(calls, 0);
}

TEST_F(ConnectCloudTest, SecondCallWhileOneRunsIsRefused) {
  std::latch started(1);
  std::promise<void> release;
  auto released = release.get_future().share();
  auto first = start(local_page(), [&, released](const auto&) {
    started.count_down();
    released.wait_for(10s);
    return std::optional<std::string>();
  });
  // Waits until the first handshake is really running, so the second call is sure to meet the
  // connecting flag. The handshake then holds until release is set, or for ten seconds at most.
  started.wait();
  EXPECT_EQ(dump(run(local_page(), [](const auto&) { return std::optional<std::string>(); })),
            "rejected: 正在连接，请稍候。");
  release.set_value();
  ASSERT_EQ(first.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(dump(first.get()), "null");
  EXPECT_FALSE(connection_.connecting);
}

// The command itself runs on the working runtime_, and only the handshake is handed to the stopped
// one. The command must still finish, give the general message and clear the flag.
TEST_F(ConnectCloudTest, RuntimeThatCannotRunTheHandshake) {
  Runtime stopped(1);
  stopped.shutdown();
  auto promise = std::make_shared<std::promise<CommandResult>>();
  auto future = promise->get_future();
  asio::co_spawn(runtime_.executor(),
                 connect_cloud(local_page(), connection_, stopped, [](const auto&) { return std::optional<std::string>(); }),
                 [promise](std::exception_ptr, CommandResult result) { promise->set_value(std::move(result)); });
  ASSERT_EQ(future.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(dump(future.get()), "rejected: 连接未完成，请重试。");
  EXPECT_FALSE(connection_.connecting);
}

TEST_F(ConnectCloudTest, WholeRoadAgainstTheStandInCloud) {
  // Proxy settings would send the request elsewhere and not to the local server. The variables are
  // removed for the whole process and not restored.
  for (const char* name : {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) ::unsetenv(name);
  auto pki = tovi::test::test_pki({host});
  ASSERT_TRUE(pki);
  auto server = tovi::test::HttpsStandin::start(*pki);
  ASSERT_TRUE(server);
  server->script({{"/tovi-bot/bot/api/zamrilodex/info",
                   {{"status", 200},
                    {"body", R"({"mode":"sse","storage":"postgres","durableHistory":true,"clientProtocol":{"min":1,"max":1},
                                "minShellVersion":"1.0.11","deploymentId":"dep-1"})"}}}});
  const tovi::test::TempDir temp("tovi-connect");
  const fs::path data_dir = temp.path();
  auto options = server->client_options(host, 5s, 5s);
  HandshakeRunner handshake = [&](const tovi::framework::Window& w) {
    return cloud_handshake(w, connection_, data_dir, options);
  };

  // The same fake window serves all three calls, so its navigations and clears add up over them.
  auto fake = std::make_shared<FakeWindow>("main", "tovi://localhost/");
  EXPECT_EQ(dump(run(tovi::test::window_of(fake), handshake)), "null");
  EXPECT_TRUE(connection_.verified);
  EXPECT_EQ(fake->navigations(), std::vector<std::string>{app_url + "/sign"});
  EXPECT_TRUE(fs::exists(data_dir / "cloud-deployment.json"));

  // The deployment changes: refused from now on, for the rest of the run.
  server->script({{"/tovi-bot/bot/api/zamrilodex/info",
                   {{"status", 200},
                    {"body", R"({"mode":"sse","storage":"postgres","durableHistory":true,"clientProtocol":{"min":1,"max":1},
                                "minShellVersion":"1.0.11","deploymentId":"dep-2"})"}}}});
  // "dep-2" differs from the "dep-1" accepted by the first call. This second call reaches the
  // server, notices the change and clears the window's data.
  EXPECT_EQ(dump(run(tovi::test::window_of(fake), handshake)),
            "rejected: 云服务身份已变化，请退出并重新打开客户端，以重新登录。");
  EXPECT_EQ(dump(run(tovi::test::window_of(fake), handshake)), "rejected: 请退出并重新打开客户端，以重新登录。");
  EXPECT_EQ(fake->clears(), 1);
  // One request each for the first two calls. The third is refused before it reaches the network,
  // which is also why the clear count stays at one.
  EXPECT_EQ(server->requests().size(), 2u);
}

}  // namespace
