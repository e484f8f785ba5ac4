#include "framework/gtk/gtk_window.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "framework/app/builder.h"
#include "framework/gtk/gobject_ptr.h"
#include "framework/gtk/gtk_backend.h"
#include "framework/gtk/make_backend.h"
#include "framework/window/window_builder.h"
#include "support/temp_dir.h"
#include "support/test_context.h"

namespace tovi::framework {
namespace {

using namespace std::chrono_literals;

// Runs fn on a thread of its own; nothing if it has not returned within the bound.
template <typename F>
auto on_thread_within(std::chrono::milliseconds bound, F fn) -> std::optional<decltype(fn())> {
  std::packaged_task<decltype(fn())()> task(std::move(fn));
  auto future = task.get_future();
  std::thread(std::move(task)).detach();
  if (future.wait_for(bound) != std::future_status::ready) return std::nullopt;
  return future.get();
}

struct Outcome {
  std::string on_main;                            // the cookie query on the main thread
  std::optional<std::string> url_off_main;        // the current URL read from another thread
  std::optional<bool> cookies_off_main;           // the cookie query from another thread succeeded
  std::optional<std::string> destroyed_meanwhile;  // the window went away while the query was queued
};

TEST(GtkWindow, OperationsThatWaitForTheLoopAnswerOrFailButNeverHang) {
  test::TempDir data("gtk-window-test");
  auto app = Builder().build(gtk::make_backend(), test::test_context());
  ASSERT_TRUE(app) << app.error().message;
  const auto blank = *url::Url::parse("about:blank");
  const auto site = *url::Url::parse("https://example.test/a");

  Outcome outcome;
  std::optional<Window> other;
  std::thread checker;
  app->backend().run_loop([&] {
    auto open = [&](const char* label) {
      WindowBuilder builder(*app, label, WebviewUrl::to(blank));
      builder.plan().data_directory = data.path();
      builder.plan().visible = false;
      auto window = builder.build();
      if (!window) ADD_FAILURE() << window.error().message;
      return *window;
    };
    Window main = open("main");
    other = open("other");
    auto on_main = main.cookies_for(site);
    outcome.on_main = on_main ? "answered" : on_main.error().message;

    checker = std::thread([&, main] {
      for (int i = 0; i < 200 && !main.current_url(); ++i) std::this_thread::sleep_for(50ms);
      if (auto current = main.current_url()) outcome.url_off_main = current->href();
      if (auto read = on_thread_within(10s, [main, site] { return main.cookies_for(site).has_value(); }))
        outcome.cookies_off_main = *read;
      // The query is queued while the loop is busy, and the window is destroyed before the
      // loop gets to it.
      std::promise<void> queued_and_destroyed;
      app->run_on_main_thread([&, main] {
        std::thread([&, main] {
          auto read = on_thread_within(5s, [main, site] {
            auto got = main.cookies_for(site);
            return got ? std::string("answered") : got.error().message;
          });
          outcome.destroyed_meanwhile = read;
          queued_and_destroyed.set_value();
        }).detach();
        std::this_thread::sleep_for(300ms);
        auto& backend = dynamic_cast<gtk::GtkWindowBackend&>(main.backend());
        gtk_widget_destroy(GTK_WIDGET(backend.gtk_window()));
      });
      queued_and_destroyed.get_future().wait();
      app->exit(0);
    });
  });
  checker.join();

  EXPECT_EQ(outcome.on_main, "this operation waits for the event loop and cannot run on it");
  EXPECT_EQ(outcome.url_off_main, "about:blank");
  EXPECT_EQ(outcome.cookies_off_main, true);
  EXPECT_EQ(outcome.destroyed_meanwhile, "the window is gone");

  // Once the loop has ended, a query fails at once instead of waiting for it.
  ASSERT_TRUE(other);
  auto after = on_thread_within(5s, [w = *other, site] {
    auto got = w.cookies_for(site);
    return got ? std::string("answered") : got.error().message;
  });
  EXPECT_EQ(after, "the window is gone");
}

// A destroyed window lets go of its signals on the main thread, during the destruction,
// though a command may still hold the Window: its last copy is often dropped on another
// thread, where a disconnect would race GTK disposing the same widgets. The view is taken
// out of the window first, so that the window's destruction does not dispose it and what
// is still connected to it can be seen.
TEST(GtkWindow, ADestroyedWindowLetsGoOfItsSignalsOnTheMainThread) {
  test::TempDir data("gtk-window-test");
  auto app = Builder().build(gtk::make_backend(), test::test_context());
  ASSERT_TRUE(app) << app.error().message;
  std::optional<bool> before, after;
  std::optional<Window> held;
  app->backend().run_loop([&] {
    WindowBuilder builder(*app, "main", WebviewUrl::to(*url::Url::parse("about:blank")));
    builder.plan().data_directory = data.path();
    builder.plan().visible = false;
    auto window = builder.build();
    if (!window) {
      ADD_FAILURE() << window.error().message;
      app->exit(1);
      return;
    }
    held = *window;
    auto& backend = dynamic_cast<gtk::GtkWindowBackend&>(held->backend());
    WebKitWebView* view = WEBKIT_WEB_VIEW(g_object_ref(backend.web_view()));
    // The backend's own handlers on the view (load-changed, notify::uri, load-failed).
    auto connected = [&] {
      return g_signal_handler_find(view, G_SIGNAL_MATCH_DATA, 0, 0, nullptr, nullptr, &backend) != 0;
    };
    before = connected();
    gtk_container_remove(GTK_CONTAINER(gtk_widget_get_parent(GTK_WIDGET(view))), GTK_WIDGET(view));
    gtk_widget_destroy(GTK_WIDGET(backend.gtk_window()));
    after = connected();
    g_object_unref(view);
    app->exit(0);
  });
  EXPECT_EQ(before, true);
  EXPECT_EQ(after, false);
  EXPECT_TRUE(held);
}

// A window whose last reference drops on another thread is released on the main thread:
// right after that thread has let go, the window's handlers are still on its view, and the
// loop's next turns take them off. The window is made without the registry, which would
// hold it until its destruction (and a destroyed window has let go of its signals already).
TEST(GtkWindow, AWindowLetGoOnAnotherThreadIsReleasedOnTheMainThread) {
  auto app = Builder().build(gtk::make_backend(), test::test_context());
  ASSERT_TRUE(app) << app.error().message;
  std::optional<bool> after_drop, after_loop;
  app->backend().run_loop([&] {
    WindowBuilder builder(*app, "main", WebviewUrl::to(*url::Url::parse("about:blank")));
    builder.plan().visible = false;
    gtk::GObjectPtr<WebKitWebContext> context(webkit_web_context_new_ephemeral());
    auto window = gtk::GtkWindowBackend::create(dynamic_cast<gtk::GtkBackend&>(app->backend()), builder.plan(),
                                                context.get(), std::nullopt);
    if (!window) {
      ADD_FAILURE() << window.error().message;
      app->exit(1);
      return;
    }
    WebKitWebView* view = WEBKIT_WEB_VIEW(g_object_ref((*window)->web_view()));
    GtkWidget* toplevel = GTK_WIDGET((*window)->gtk_window());
    const void* owner = window->get();
    auto connected = [&] {
      return g_signal_handler_find(view, G_SIGNAL_MATCH_DATA, 0, 0, nullptr, nullptr, const_cast<void*>(owner)) != 0;
    };
    std::thread([last = std::move(*window)]() mutable { last.reset(); }).join();
    after_drop = connected();
    for (int turn = 0; turn < 1000 && connected(); ++turn) g_main_context_iteration(nullptr, FALSE);
    after_loop = connected();
    g_object_unref(view);
    gtk_widget_destroy(toplevel);
    app->exit(0);
  });
  EXPECT_EQ(after_drop, true);
  EXPECT_EQ(after_loop, false);
}

}  // namespace
}  // namespace tovi::framework
