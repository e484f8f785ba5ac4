// Per-window event listeners, work handed to the main thread and its result, and a
// channel's sender learning that its page is gone, on the headless backend.

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include <atomic>
#include <thread>

#include "framework/app/main_thread.h"
#include "framework/app/runtime.h"
#include "support/test_app.h"
#include "support/test_urls.h"

namespace tovi::test {
namespace {

using namespace std::chrono_literals;

fw::Builder no_commands() {
  fw::Builder builder;
  return builder;
}

// Waits on another thread while the test thread drains the main queue.
template <typename T>
T drained(fw::headless::HeadlessBackend& backend, std::future<T>& future) {
  // Calling get() at once would block the very thread that the queued job needs. The future is
  // therefore polled with a zero wait while the queue drains, and get() then returns the value or
  // throws what the task threw.
  EXPECT_TRUE(backend.drain_until([&] { return future.wait_for(0s) == std::future_status::ready; }));
  return future.get();
}

TEST(WindowEventsTest, EachWindowsListenersSeeOnlyItsEventsInOrderAndMayVetoAClose) {
  UserFolders folders;
  auto h = make_test_app(no_commands());
  auto main = open_window(h, "main");
  auto login = open_window(h, "login");
  ASSERT_TRUE(main && login);
  // A second handle to the login window; listeners added through it belong to that window and not
  // to main.
  fw::Window window(login);
  std::vector<std::string> seen;
  auto first = window.on(fw::WindowEventKind::close_requested, [&](const fw::Window& w, fw::WindowEvent& event) {
    seen.push_back("first " + w.label());
    // The veto is recorded on the event, which the listeners share by reference. It does not cut
    // the delivery short: the second listener is still called.
    event.prevent_close();
  });
  auto second = window.on(fw::WindowEventKind::close_requested,
                          [&](const fw::Window&, fw::WindowEvent&) { seen.push_back("second"); });
  ASSERT_TRUE(first && second);
  // Ids must differ even for the same kind of event on the same window, because off() removes by
  // id alone.
  EXPECT_NE(*first, *second);

  main->request_close();  // another window's close: not theirs
  EXPECT_TRUE(seen.empty());
  login->request_close();
  EXPECT_EQ(seen, (std::vector<std::string>{"first login", "second"}));
  EXPECT_FALSE(login->snapshot().destroyed);

  EXPECT_TRUE(window.off(*first));
  // An id works once; removing it again reports false.
  EXPECT_FALSE(window.off(*first));
  // The vetoing listener is gone and the remaining one lets the event pass, so this time the close
  // destroys the window.
  login->request_close();
  EXPECT_EQ(seen.back(), "second");
  EXPECT_TRUE(login->snapshot().destroyed);
}

TEST(WindowEventsTest, AListenerRemovedDuringADeliveryIsNotCalledAndDestructionReleasesThemAll) {
  UserFolders folders;
  auto h = make_test_app(no_commands());
  auto login = open_window(h, "login");
  ASSERT_TRUE(login);
  fw::Window window(login);
  // Used as a probe: the use count tells how many listeners still hold a copy.
  auto owned = std::make_shared<int>(0);
  std::vector<std::string> seen;
  // The remover is registered first and so cannot know the other listener's id yet. It captures
  // this variable by reference, and the id is filled in before the window closes.
  fw::ListenerId later = 0;
  auto remover = window.on(fw::WindowEventKind::destroyed, [&](const fw::Window& w, fw::WindowEvent&) {
    seen.push_back("remover");
    w.off(later);
  });
  auto removed = window.on(fw::WindowEventKind::destroyed,
                           [&, owned](const fw::Window&, fw::WindowEvent&) { seen.push_back("removed"); });
  auto kept = window.on(fw::WindowEventKind::destroyed,
                        [&, owned](const fw::Window&, fw::WindowEvent&) { seen.push_back("kept"); });
  ASSERT_TRUE(remover && removed && kept);
  later = *removed;
  // One reference here and one in each of the two listeners that captured it make three.
  EXPECT_EQ(owned.use_count(), 3);

  login->request_close();
  // Although "removed" was registered when the delivery began, the remover ran before it and took
  // it out. Delivery therefore has to look at the current listeners and not only at a list copied
  // at the start.
  EXPECT_EQ(seen, (std::vector<std::string>{"remover", "kept"}));
  EXPECT_EQ(owned.use_count(), 1);  // nothing the listeners held is kept past the window
  // A destroyed window takes no new listeners, since nothing would ever call or release them.
  auto late = window.on(fw::WindowEventKind::close_requested, [](const fw::Window&, fw::WindowEvent&) {});
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().code, fw::ErrorCode::window_gone);
}

TEST(MainThreadTest, BlockingInvokeRunsOnTheMainThreadAndFailsOnceTheLoopHasStopped) {
  UserFolders folders;
  auto h = make_test_app(no_commands());
  const auto main_id = std::this_thread::get_id();

  // The call must come from another thread to be queued. The job answers 42 only if it runs on the
  // test thread, which plays the main thread, and -1 anywhere else.
  auto answer = std::async(std::launch::async, [&] {
    return fw::invoke_blocking(*h.app, [&] { return std::this_thread::get_id() == main_id ? 42 : -1; });
  });
  auto got = drained(*h.backend, answer);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, 42);

  // On the main thread it runs at once (it would wait for itself otherwise).
  auto direct = fw::invoke_blocking(*h.app, [] { return std::string("here"); });
  ASSERT_TRUE(direct);
  EXPECT_EQ(*direct, "here");

  // An exception reaches the caller.
  auto thrown = std::async(std::launch::async, [&] {
    // The return type is written out because a lambda that only throws would be deduced as void.
    return fw::invoke_blocking(*h.app, []() -> int { throw std::runtime_error("boom"); });
  });
  EXPECT_TRUE(h.backend->drain_until([&] { return thrown.wait_for(0s) == std::future_status::ready; }));
  // The exception is passed on as it is and not turned into an error result, so it comes out of
  // the future's get().
  EXPECT_THROW(thrown.get(), std::runtime_error);

  // A job still queued when the loop ends fails instead of waiting for ever.
  std::atomic<bool> ran = false;
  auto queued = std::async(std::launch::async, [&] { return fw::invoke_blocking(*h.app, [&] { ran = true; }); });
  std::this_thread::sleep_for(100ms);  // long enough for the job to be queued; the result holds either way
  // The queue is not drained first, so a waiting job never gets its turn.
  h.backend->end_loop();
  // The wait is bounded and nothing is drained: the caller must be released by the end of the loop
  // alone.
  ASSERT_EQ(queued.wait_for(5s), std::future_status::ready);
  auto dropped = queued.get();
  ASSERT_FALSE(dropped);
  EXPECT_EQ(dropped.error().code, fw::ErrorCode::loop_stopped);
  EXPECT_FALSE(ran);

  // After that, at once.
  auto after = std::async(std::launch::async, [&] { return fw::invoke_blocking(*h.app, [] { return 1; }); });
  ASSERT_EQ(after.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(after.get().error().code, fw::ErrorCode::loop_stopped);
}

TEST(MainThreadTest, WindowJobsRunOnlyWhileTheWindowLives) {
  UserFolders folders;
  auto h = make_test_app(no_commands());
  auto login = open_window(h, "login");
  ASSERT_TRUE(login);
  fw::Window window(login);

  auto label = std::async(std::launch::async, [&] {
    // The window form hands the job the window to work on, so it need not capture one.
    return fw::invoke_blocking(window, [](const fw::Window& w) { return w.label(); });
  });
  auto got = drained(*h.backend, label);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "login");

  // Queued, then the window goes before the loop reaches the job.
  std::atomic<bool> ran = false;
  // Tells the test thread that the close has been posted, so draining starts only after that.
  std::promise<void> posted;
  auto late = std::async(std::launch::async, [&] {
    // The window's own close is queued first, so it is destroyed before the job runs.
    (void)window.close();
    posted.set_value();
    // The job may be queued before or after the close is carried out. Either way the window is
    // gone when its turn comes, so it is answered with window_gone and never called.
    return fw::invoke_blocking(window, [&](const fw::Window&) { ran = true; });
  });
  posted.get_future().wait();
  auto failed = drained(*h.backend, late);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code, fw::ErrorCode::window_gone);
  EXPECT_FALSE(ran);
  EXPECT_TRUE(login->snapshot().destroyed);
}

TEST(MainThreadTest, CoroutinesAwaitTheMainThreadsResult) {
  UserFolders folders;
  auto h = make_test_app(no_commands());
  auto login = open_window(h, "login");
  ASSERT_TRUE(login);
  fw::Window window(login);
  // A copy of the app handle, which the coroutines below capture by value together with the
  // window.
  fw::App app = *h.app;
  const auto main_id = std::this_thread::get_id();

  // Gathers the results so that they can be checked on the test thread. The ASSERT macros contain
  // a plain return, which a coroutine may not use.
  struct Seen {
    fw::Result<bool> on_main;
    fw::Result<std::string> label;
    fw::Result<void> after_destroy;
    bool resumed_off_main = false;
  };
  auto task = [app, window, main_id]() -> asio::awaitable<Seen> {
    Seen seen;
    auto where = [main_id] { return std::this_thread::get_id() == main_id; };
    // The coroutine is suspended while the job runs on the main thread and then continues on its
    // own executor. The next line checks that it did not stay on the main thread.
    seen.on_main = co_await fw::invoke(app, where);
    seen.resumed_off_main = std::this_thread::get_id() != main_id;
    auto label = [](const fw::Window& w) { return w.label(); };
    seen.label = co_await fw::invoke(window, label);
    auto close = [](const fw::Window& w) { (void)w.close(); };
    (void)co_await fw::invoke(window, close);  // queues the close itself
    auto nothing = [](const fw::Window&) {};
    // This job is queued behind the close from the step before, so the window is destroyed by the
    // time it is reached.
    seen.after_destroy = co_await fw::invoke(window, nothing);
    co_return seen;
  };
  // The coroutine runs on the runtime's threads while the test thread drains the jobs it awaits.
  // use_future turns its result into a future that drained() can poll.
  auto future = asio::co_spawn(app.runtime().io_context(), std::move(task), asio::use_future);
  Seen seen = drained(*h.backend, future);
  ASSERT_TRUE(seen.on_main);
  EXPECT_TRUE(*seen.on_main);
  EXPECT_TRUE(seen.resumed_off_main);
  ASSERT_TRUE(seen.label);
  EXPECT_EQ(*seen.label, "login");
  ASSERT_FALSE(seen.after_destroy);
  EXPECT_EQ(seen.after_destroy.error().code, fw::ErrorCode::window_gone);

  // Once the loop has ended a coroutine is answered at once.
  h.backend->end_loop();
  auto stopped = [app]() -> asio::awaitable<fw::Result<int>> {
    auto one = [] { return 1; };
    co_return co_await fw::invoke(app, one);
  };
  auto late = asio::co_spawn(app.runtime().io_context(), std::move(stopped), asio::use_future);
  // Nothing drains the queue any more, so the answer has to come without the main thread's help.
  ASSERT_EQ(late.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(late.get().error().code, fw::ErrorCode::loop_stopped);
}

TEST(ChannelPageTest, ListenersLearnOnceThatTheDocumentWasReplacedOrItsWindowDestroyed) {
  UserFolders folders;
  std::vector<fw::Channel> channels;
  fw::Builder builder;
  builder.invoke_handler([&](fw::App&, fw::PageCall& call) {
    // Decoding can fail, and a call may also leave the argument out. Both must be ruled out before
    // the double dereference reaches the channel.
    auto decoded = call.optional_channel("onBody");
    if (decoded && *decoded) channels.push_back(**decoded);
    // Without an answer the wait_reply() below would have no successful reply to find.
    call.resolve_null();
    return true;
  });
  auto h = make_test_app(std::move(builder));
  auto main = open_window(h, "main");
  ASSERT_TRUE(main);
  // Both pages load in the same window and pass the same channel text, yet each call gives a
  // channel of its own, tied to the document that made it.
  for (const char* where : {"chat", "other"}) {
    const std::string page = std::string("https://remote.example/") + where;
    main->load_page(parse_url(page));
    auto call = main->call("remote_call", {{"onBody", "__CHANNEL__:1"}}, page);
    ASSERT_TRUE(wait_reply(*h.backend, call).ok);
  }
  ASSERT_EQ(channels.size(), 2u);
  // The first document was replaced by the second one.
  EXPECT_TRUE(channels[0].page_gone());
  // Registering after the page has gone is an error, not an immediate call, so the caller must
  // handle that case itself.
  auto too_late = channels[0].on_page_gone([] {});
  ASSERT_FALSE(too_late);
  EXPECT_EQ(too_late.error().code, fw::ErrorCode::page_gone);

  int told = 0;
  int dropped = 0;
  auto listener = channels[1].on_page_gone([&] { ++told; });
  auto removed = channels[1].on_page_gone([&] { ++dropped; });
  ASSERT_TRUE(listener && removed);
  // Removed before the page goes, so only the other listener may count.
  EXPECT_TRUE(channels[1].off_page_gone(*removed));
  EXPECT_TRUE(channels[1].send(nlohmann::json("still here")));
  main->request_close();
  EXPECT_TRUE(channels[1].page_gone());
  // Destroying the window reaches the listener during request_close(), exactly once.
  EXPECT_EQ(told, 1);
  EXPECT_EQ(dropped, 0);
  EXPECT_FALSE(channels[1].send(nlohmann::json("late")));
}

}  // namespace
}  // namespace tovi::test
