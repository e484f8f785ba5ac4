// The application: build order, states, windows, hooks, threads and the exit request.

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "framework/desktop/components.h"
#include "support/test_app.h"

namespace tovi::test {
namespace {

// Stands in for a real component and only records calls: each one appends a line to a log that
// belongs to the test. The log is held by reference, so the test must declare it before the app or
// builder that owns the component.
class OrderComponent final : public fw::Component {
 public:
  OrderComponent(std::string name, std::vector<std::string>& log, bool fail = false)
      : name_(std::move(name)), log_(log), fail_(fail) {}
  std::string_view name() const override { return name_; }
  fw::Result<void> initialize(fw::App&) override {
    // The line is written before the failure is decided, so a component that refuses still leaves
    // its "init" entry. The failing-build test relies on this to show that b was reached.
    log_.push_back("init " + name_);
    if (fail_) return fw::fail(fw::ErrorCode::failed, "refused");
    return {};
  }
  void on_exit(fw::App&) override { log_.push_back("exit " + name_); }

 private:
  std::string name_;
  std::vector<std::string>& log_;
  bool fail_;
};

// The explicit constructor and the lack of a default one mean that manage<Counter>(7) has to build
// the state from its argument.
struct Counter {
  explicit Counter(int v) : value(v) {}
  int value;
};

TEST(AppTest, ComponentsStartInOrderAndEndInReverse) {
  UserFolders folders;
  std::vector<std::string> log;
  fw::Builder builder;
  builder.component(std::make_unique<OrderComponent>("a", log))
      .component(std::make_unique<OrderComponent>("b", log))
      .component(std::make_unique<OrderComponent>("c", log));
  auto h = make_test_app(std::move(builder));
  ASSERT_TRUE(h.app);
  EXPECT_EQ(log, (std::vector<std::string>{"init a", "init b", "init c"}));
  // No event loop is run or ended here: calling the cleanup directly is enough to reach each
  // component's on_exit, last started first.
  h.app->cleanup_before_exit();
  h.app->cleanup_before_exit();  // once only
  EXPECT_EQ(log, (std::vector<std::string>{"init a", "init b", "init c", "exit c", "exit b", "exit a"}));
}

TEST(AppTest, AFailingComponentFailsTheBuildAndTheLaterOnesDoNotStart) {
  std::vector<std::string> log;
  fw::Builder builder;
  builder.component(std::make_unique<OrderComponent>("a", log))
      .component(std::make_unique<OrderComponent>("b", log, true))
      .component(std::make_unique<OrderComponent>("c", log));
  // Built directly instead of through make_test_app, because the test needs the error that build()
  // returns. The builder is used up by the call, hence the move.
  auto built = std::move(builder).build(std::make_unique<fw::headless::HeadlessBackend>(), test_context());
  ASSERT_FALSE(built);
  // The component's own message is prefixed with its name, so "refused" from b arrives as "b:
  // refused".
  EXPECT_EQ(built.error().message, "b: refused");
  // Besides the missing "init c", there is no "exit a": a component that had already started gets
  // no on_exit when a later one makes the build fail.
  EXPECT_EQ(log, (std::vector<std::string>{"init a", "init b"}));
}

TEST(AppTest, StatesAreOnePerTypeAndReachableFromAnyThread) {
  fw::Builder twice;
  // The second manage() reports nothing by itself, since the calls are chained; the duplicate only
  // comes to light as the error of build().
  twice.manage<Counter>(1).manage<Counter>(2);
  auto refused = std::move(twice).build(std::make_unique<fw::headless::HeadlessBackend>(), test_context());
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message.find("state registered twice"), std::string::npos);

  fw::Builder builder;
  builder.manage<Counter>(7);
  auto h = make_test_app(std::move(builder));
  EXPECT_EQ(h.app->state<Counter>().value, 7);
  // On a built app a duplicate is answered with false and the first value stays, so the thread
  // below still reads 7.
  EXPECT_FALSE(h.app->manage<Counter>(8));
  // The two lookups differ on a missing type: try_state gives a null pointer, state throws.
  EXPECT_EQ(h.app->try_state<std::string>(), nullptr);
  EXPECT_THROW(h.app->state<std::string>(), std::logic_error);
  int seen = 0;
  // The join comes before the read of seen, so a plain int needs no lock.
  std::thread([&] { seen = h.app->state<Counter>().value; }).join();
  EXPECT_EQ(seen, 7);
}

TEST(AppTest, WorkForTheMainThreadRunsThereAndExitIsQueued) {
  auto h = make_test_app(fw::Builder{});
  std::thread::id ran_on;
  std::thread([&] { EXPECT_TRUE(h.app->run_on_main_thread([&] { ran_on = std::this_thread::get_id(); })); }).join();
  // A default thread id matches no running thread, so this shows that the post was accepted but
  // the work has not run yet. It has to wait for the drain below.
  EXPECT_EQ(ran_on, std::thread::id());
  h.backend->drain();
  EXPECT_EQ(ran_on, std::this_thread::get_id());

  h.app->exit(0);
  // The backend holds the exit code as soon as exit() returns, with no drain in between.
  EXPECT_EQ(h.backend->quit_code(), 0);
  h.backend->end_loop();
  // Once the loop has ended, work from another thread is refused instead of being lost.
  bool posted = true;
  // posted starts as true, so the check below passes only if the call really returned false.
  std::thread([&] { posted = h.app->run_on_main_thread([] {}); }).join();
  EXPECT_FALSE(posted);
}

TEST(AppTest, WindowsAreFoundByLabelAndLabelsAreUnique) {
  // Declared before the app so that it is destroyed after it.
  UserFolders folders;
  auto h = make_test_app(fw::Builder{});
  auto main = open_window(h, "main");
  ASSERT_TRUE(main);
  EXPECT_EQ(main->current_url()->href(), "tovi://localhost/");
  ASSERT_TRUE(h.app->get_window("main"));
  // Labels are compared with case: "Main" does not find "main".
  EXPECT_FALSE(h.app->get_window("Main"));
  // The URL plays no part in the refusal; the label alone must be unique, and the error text
  // quotes it.
  auto again = fw::WindowBuilder(*h.app, "main", fw::WebviewUrl::app("index.html")).build();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message, "a window labelled \"main\" already exists");
  // From another thread the build is refused rather than touching the loop's objects.
  fw::Result<fw::Window> off_main = fw::fail(fw::ErrorCode::failed, "");
  std::thread([&] { off_main = fw::WindowBuilder(*h.app, "other", fw::WebviewUrl::app("index.html")).build(); }).join();
  EXPECT_FALSE(off_main);
}

TEST(AppTest, AppPathsOpenOnTheLocalAssetOrigin) {
  EXPECT_EQ(fw::resolve_webview_url(fw::WebviewUrl::app("index.html"))->href(), "tovi://localhost/");
  EXPECT_EQ(fw::resolve_webview_url(fw::WebviewUrl::app("/index.html"))->href(), "tovi://localhost/");
  EXPECT_EQ(fw::resolve_webview_url(fw::WebviewUrl::app(""))->href(), "tovi://localhost/");
  EXPECT_EQ(fw::resolve_webview_url(fw::WebviewUrl::app("error-mascot.svg"))->href(),
            "tovi://localhost/error-mascot.svg");
  EXPECT_EQ(fw::resolve_webview_url(fw::WebviewUrl::to(*url::Url::parse("https://a.example/x")))->href(),
            "https://a.example/x");
}

TEST(AppTest, OperationsThatWaitForTheLoopFailOnIt) {
  UserFolders folders;
  auto h = make_test_app(fw::Builder{});
  auto main = open_window(h, "main");
  fw::Window window(main);
  auto target = *url::Url::parse("https://a.example/");
  // This is the loop's own thread. Waiting here for an answer from the loop would never end, so
  // both calls report an error although the window is alive.
  EXPECT_FALSE(window.cookies_for(target));
  EXPECT_FALSE(window.clear_browsing_data());
  // The cookie carries the host of target, so the lookup from the other thread has something to
  // find.
  main->set_cookies({fw::Cookie{"n", "v", "a.example", "/", true, false, std::nullopt}});
  // The same call succeeds off the loop's thread. The test thread sits in join meanwhile and
  // drains nothing, so the headless backend must answer without its queue being drained.
  std::thread([&] {
    auto cookies = window.cookies_for(target);
    ASSERT_TRUE(cookies);
    ASSERT_EQ(cookies->size(), 1u);
    EXPECT_EQ((*cookies)[0].name, "n");
  }).join();
}

TEST(AppTest, ADestroyedWindowsOperationsFailAsWindowGone) {
  UserFolders folders;
  auto h = make_test_app(fw::Builder{});
  auto main = open_window(h, "main");
  ASSERT_TRUE(main);
  // The handle is made while the window lives and kept past its end, which is the case under test.
  fw::Window window(main);
  main->request_close();
  // No listener vetoes the close, so the window is already destroyed when request_close() returns,
  // without a drain.
  ASSERT_TRUE(main->snapshot().destroyed);
  auto target = *url::Url::parse("https://a.example/");
  // Each operation is wrapped to return Result<void> so that one loop can check them all.
  // current_url() yields a value, which map() throws away while keeping the error.
  const std::vector<std::pair<std::string, std::function<fw::Result<void>()>>> operations = {
      {"current_url", [&] { return window.current_url().map([](const url::Url&) {}); }},
      {"navigate", [&] { return window.navigate(target); }},
      {"show", [&] { return window.show(); }},
      {"hide", [&] { return window.hide(); }},
      {"unminimize", [&] { return window.unminimize(); }},
      {"set_focus", [&] { return window.set_focus(); }},
      {"close", [&] { return window.close(); }},
      {"set_title", [&] { return window.set_title("t"); }},
      {"start_dragging", [&] { return window.start_dragging(); }},
      {"toggle_maximize", [&] { return window.toggle_maximize(); }},
  };
  for (const auto& [name, operation] : operations) {
    auto done = operation();
    ASSERT_FALSE(done) << name;
    EXPECT_EQ(done.error(), (fw::Error{fw::ErrorCode::window_gone, "the window is gone"})) << name;
  }
  // The waiting ones answer off the loop's thread.
  std::thread([&] {
    // On the test thread these two fail even for a living window, so only a call from another
    // thread can show that window_gone is the reason.
    auto cookies = window.cookies_for(target);
    ASSERT_FALSE(cookies);
    EXPECT_EQ(cookies.error().code, fw::ErrorCode::window_gone);
    auto cleared = window.clear_browsing_data();
    ASSERT_FALSE(cleared);
    EXPECT_EQ(cleared.error().code, fw::ErrorCode::window_gone);
  }).join();
}

TEST(AppTest, HooksSeeLoadsNavigationsAndNewWindowRequests) {
  UserFolders folders;
  auto h = make_test_app(fw::Builder{});
  std::vector<std::string> events;
  // The hooks are given to the builder, not added afterwards, so they also see the window's first
  // navigation.
  auto built = fw::WindowBuilder(*h.app, "main", fw::WebviewUrl::app("index.html"))
                   .on_page_load([&](const fw::Window& w, const url::Url& u, fw::PageLoadKind kind) {
                     events.push_back(w.label() + (kind == fw::PageLoadKind::started ? " started " : " finished ") +
                                      u.href());
                   })
                   .on_navigation([&](const url::Url& u) {
                     events.push_back("navigate? " + u.href());
                     return u.scheme() == "tovi";
                   })
                   .on_new_window([&](const url::Url& u, const fw::NewWindowFeatures&) {
                     events.push_back("new window " + u.href());
                     return fw::NewWindowResponse::deny;
                   })
                   .build();
  ASSERT_TRUE(built);
  // Anything the first load has queued is delivered now, so its events come before the refused
  // navigation in the list.
  h.backend->drain();
  auto main = h.backend->window("main");
  EXPECT_FALSE(main->try_navigate(*url::Url::parse("https://elsewhere.example/")));
  // A refused navigation leaves the current address alone, and the list below has no "started" or
  // "finished" entry for it.
  EXPECT_EQ(main->current_url()->href(), "tovi://localhost/");
  // navigate() from any thread goes through the same hook on the main thread.
  std::thread([&] { EXPECT_TRUE(built->navigate(*url::Url::parse("tovi://localhost/?again"))); }).join();
  // The main thread was blocked in join until now, so the navigation hook and the load events come
  // from this drain. That also keeps every write to events on one thread.
  h.backend->drain();
  main->request_new_window(*url::Url::parse("https://popup.example/"));
  EXPECT_EQ(events, (std::vector<std::string>{
                        "navigate? tovi://localhost/",
                        "main started tovi://localhost/",
                        "main finished tovi://localhost/",
                        "navigate? https://elsewhere.example/",
                        "navigate? tovi://localhost/?again",
                        "main started tovi://localhost/?again",
                        "main finished tovi://localhost/?again",
                        "new window https://popup.example/",
                    }));
}

TEST(AppTest, TheWindowStateStoreRestoresSizesAtTheNextStartAndKeepsTheMinimum) {
  // Both runs share these folders, so the second app finds the file that the first one left.
  UserFolders folders;
  {
    fw::Builder builder;
    builder.component(fw::window_state_component());
    auto h = make_test_app(std::move(builder));
    auto main = fw::WindowBuilder(*h.app, "main", fw::WebviewUrl::app("index.html"))
                    .inner_size(1109, 676)
                    .min_inner_size(720, 560)
                    .build();
    ASSERT_TRUE(main);
    h.backend->drain();
    // The new size differs from the 1109 by 676 asked for, so a restored size cannot be mistaken
    // for the requested one.
    h.backend->window("main")->user_resize(1300, 800);
    auto other = open_window(h, "small");
    other->user_resize(300, 200);
    // Ends the first run's components while its windows still exist.
    h.app->cleanup_before_exit();
  }
  EXPECT_TRUE(std::filesystem::exists(folders.data() / std::string(test_identifier) / ".window-state.json"));
  fw::Builder builder;
  builder.component(fw::window_state_component());
  auto h = make_test_app(std::move(builder));
  // Asks for 1109 by 676 again; the stored 1300 by 800 must win over it.
  auto main = fw::WindowBuilder(*h.app, "main", fw::WebviewUrl::app("index.html")).inner_size(1109, 676).build();
  ASSERT_TRUE(main);
  EXPECT_EQ(h.backend->window("main")->plan().inner_size.width, 1300);
  EXPECT_EQ(h.backend->window("main")->plan().inner_size.height, 800);
  // The stored size is 300 by 200 and the minimum 400 by 100. Each side is limited by itself: the
  // width rises to 400, while the height of 200 is above its minimum and stays.
  auto small = fw::WindowBuilder(*h.app, "small", fw::WebviewUrl::app("index.html")).min_inner_size(400, 100).build();
  ASSERT_TRUE(small);
  EXPECT_EQ(h.backend->window("small")->plan().inner_size.width, 400);  // never below the minimum
  EXPECT_EQ(h.backend->window("small")->plan().inner_size.height, 200);
}

}  // namespace
}  // namespace tovi::test
