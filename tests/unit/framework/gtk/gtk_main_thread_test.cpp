// On the GTK backend: a window's own close and destroy listeners, jobs handed to the
// main thread, and jobs left queued when the loop ends.

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <chrono>
#include <future>
#include <thread>

#include "framework/app/builder.h"
#include "framework/app/main_thread.h"
#include "framework/gtk/gtk_window.h"
#include "framework/gtk/make_backend.h"
#include "framework/window/window_builder.h"
#include "support/temp_dir.h"
#include "support/test_context.h"

namespace tovi::framework {
namespace {

using namespace std::chrono_literals;

// Runs a real GTK loop on the test's thread while a worker drives one window through a vetoed
// close, an accepted close and its destruction, then ends the loop with one more job on its way.
// Both threads leave their findings in Seen, and the expectations read it only after the loop has
// returned and the worker is joined. The results start out as "not run" failures, whose code
// differs from window_gone and loop_stopped, so a skipped step cannot pass for an expected
// refusal.
struct Seen {
  std::vector<std::string> events;
  Result<std::string> label = fail(ErrorCode::failed, "not run");
  Result<void> after_destroy = fail(ErrorCode::failed, "not run");
  Result<ListenerId> late_listener = fail(ErrorCode::failed, "not run");
  std::future<Result<int>> queued_at_quit;
};

TEST(GtkMainThread, WindowListenersAndMainThreadJobsFollowTheWindowAndTheLoop) {
  test::TempDir data("gtk-main-thread-test");
  auto app = Builder().build(gtk::make_backend(), test::test_context());
  ASSERT_TRUE(app) << app.error().message;
  Seen seen;
  bool veto = true;  // main thread only
  std::thread worker;
  app->backend().run_loop([&] {
    WindowBuilder builder(*app, "login", WebviewUrl::to(*url::Url::parse("about:blank")));
    builder.plan().data_directory = data.path();
    builder.plan().visible = true;  // GTK closes shown (realized) windows only
    auto built = builder.build();
    ASSERT_TRUE(built) << built.error().message;
    Window window = *built;
    auto close = window.on(WindowEventKind::close_requested, [&](const Window&, WindowEvent& event) {
      seen.events.push_back(veto ? "close vetoed" : "close");
      if (veto) event.prevent_close();
    });
    auto destroyed = window.on(WindowEventKind::destroyed,
                               [&](const Window& w, WindowEvent&) { seen.events.push_back("destroyed " + w.label()); });
    ASSERT_TRUE(close && destroyed);

    // invoke_blocking waits for the loop, so these steps need a thread other than the one running
    // it. The window is captured by copy because the enclosing callback returns, and its locals
    // die, while the worker still runs.
    worker = std::thread([&, window] {
      seen.label = invoke_blocking(window, [](const Window& w) { return w.label(); });
      auto realized = [](const Window& w) {
        auto& gtk_window = dynamic_cast<gtk::GtkWindowBackend&>(w.backend());
        return gtk_widget_get_realized(GTK_WIDGET(gtk_window.gtk_window())) != FALSE;
      };
      // Waits up to 200 turns of 25 ms, about 5 s, for the window to be realized. A failed call
      // counts as not yet.
      for (int i = 0; i < 200 && !invoke_blocking(window, realized).value_or(false); ++i)
        std::this_thread::sleep_for(25ms);
      // What the window manager's close button sends.
      auto close_button = [](const Window& w) {
        auto& gtk_window = dynamic_cast<gtk::GtkWindowBackend&>(w.backend());
        GdkEvent* event = gdk_event_new(GDK_DELETE);
        // The event owns a reference to its GdkWindow and gdk_event_free drops it, so one is taken
        // here. Without it the free would release a reference that belongs to the widget.
        event->any.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(GTK_WIDGET(gtk_window.gtk_window()))));
        event->any.send_event = TRUE;
        // GTK destroys the window after a delete event unless a handler stops it, so the veto
        // decides whether the destroyed listener runs.
        gtk_main_do_event(event);
        gdk_event_free(event);
      };
      (void)invoke_blocking(window, close_button);  // vetoed
      (void)invoke_blocking(window, [&](const Window& w) {
        // Changed inside the job, so the flag is read and written on the main thread only.
        veto = false;
        close_button(w);
      });
      seen.after_destroy = invoke_blocking(window, [](const Window&) {});
      seen.late_listener = window.on(WindowEventKind::close_requested, [](const Window&, WindowEvent&) {});
      // A job queued while the loop runs its last step: the loop ends without it.
      auto last_step = [&] {
        gtk_main_quit();
        // The future is stored because one from std::async waits in its destructor. Dropped here,
        // it would block the main thread on a job that needs that same thread.
        seen.queued_at_quit =
            std::async(std::launch::async, [&] { return invoke_blocking(*app, [] { return 1; }); });
        // Queued in this time or refused after it: loop_stopped either way.
        std::this_thread::sleep_for(200ms);
      };
      (void)app->run_on_main_thread(last_step);
    });
  });
  worker.join();

  // The vetoed attempt leaves no destroyed entry; the second close is followed by exactly one.
  EXPECT_EQ(seen.events, (std::vector<std::string>{"close vetoed", "close", "destroyed login"}));
  ASSERT_TRUE(seen.label);
  EXPECT_EQ(*seen.label, "login");
  ASSERT_FALSE(seen.after_destroy);
  EXPECT_EQ(seen.after_destroy.error().code, ErrorCode::window_gone);
  ASSERT_FALSE(seen.late_listener);
  EXPECT_EQ(seen.late_listener.error().code, ErrorCode::window_gone);
  ASSERT_EQ(seen.queued_at_quit.wait_for(5s), std::future_status::ready);
  auto queued = seen.queued_at_quit.get();
  ASSERT_FALSE(queued);
  EXPECT_EQ(queued.error().code, ErrorCode::loop_stopped);
}

}  // namespace
}  // namespace tovi::framework
