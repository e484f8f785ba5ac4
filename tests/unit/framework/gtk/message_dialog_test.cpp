/*
 * Drives the message dialogs on a live GTK display and checks the widgets they produce. A test
 * asks for a dialog, turns the main loop until open_dialog finds a visible one among the
 * toplevels, then presses a button found by its text, closes the window or destroys its parent.
 * The answer comes back through a callback or a coroutine result, so the loop is turned again
 * before it is read. Toplevel windows are shared by the whole process, which is why the fixture
 * destroys leftover dialogs after each test.
 */
#include "framework/gtk/message_dialog.h"

#include <gtest/gtest.h>

#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <gtk/gtk.h>

#include "support/main_loop.h"

namespace tovi::framework {
namespace {

using namespace std::chrono_literals;

using test::pump_until;

// Returns null when no message dialog is visible. With several visible, the last one in GTK's list
// wins, so a test keeps one open at a time.
GtkMessageDialog* open_dialog() {
  GtkMessageDialog* found = nullptr;
  GList* all = gtk_window_list_toplevels();
  for (GList* l = all; l; l = l->next)
    if (GTK_IS_MESSAGE_DIALOG(l->data) && gtk_widget_get_visible(GTK_WIDGET(l->data))) found = GTK_MESSAGE_DIALOG(l->data);
  // The caller owns the list cells but not the windows in them, so the returned pointer carries no
  // reference and dies with the dialog.
  g_list_free(all);
  return found;
}

// Walks the widget tree depth first. A GtkButton is itself a container, so the walk goes on into
// its child after recording it.
void collect_buttons(GtkWidget* widget, std::vector<GtkButton*>& out) {
  if (GTK_IS_BUTTON(widget)) out.push_back(GTK_BUTTON(widget));
  if (GTK_IS_CONTAINER(widget)) {
    GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
    for (GList* l = children; l; l = l->next) collect_buttons(GTK_WIDGET(l->data), out);
    g_list_free(children);
  }
}

// The buttons as the user sees them: their displayed texts.
std::map<std::string, GtkButton*> buttons_of(GtkMessageDialog* dialog) {
  std::vector<GtkButton*> buttons;
  collect_buttons(gtk_dialog_get_action_area(GTK_DIALOG(dialog)), buttons);
  std::map<std::string, GtkButton*> by_text;
  for (GtkButton* b : buttons) {
    // The label's text is what is drawn, with mnemonic underscores already resolved: a label set
    // as "_Yes" with mnemonics on reads "Yes" here. A button whose child is not a label is filed
    // under the empty text, and of two buttons with equal texts the later one replaces the
    // earlier.
    GtkWidget* child = gtk_bin_get_child(GTK_BIN(b));
    std::vector<GtkButton*> unused;
    std::string text;
    if (GTK_IS_LABEL(child)) text = gtk_label_get_text(GTK_LABEL(child));
    by_text[text] = b;
  }
  return by_text;
}

class Dialog : public ::testing::Test {
 protected:
  // gtk_init_check reports a missing display by its return value, where gtk_init would end the
  // whole test program.
  static void SetUpTestSuite() { ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display"; }
  void TearDown() override {
    while (GtkMessageDialog* d = open_dialog()) gtk_widget_destroy(GTK_WIDGET(d));
    // Turns the loop until nothing is ready, so work queued by the destruction does not run in the
    // next test.
    pump_until([] { return !g_main_context_pending(nullptr); });
  }
};

TEST_F(Dialog, ShowsTitleTextAndButtonsAndAnswersForTheChosenOne) {
  struct Case {
    const char* what;
    MessageDialogButtons buttons;
    std::vector<std::string> shown;  // displayed button texts
    std::string press;               // a button text, or "" to close the dialog
    bool expected;
  };
  const Case cases[] = {
      {"custom accept", MessageDialogButtons::custom("立即更新", "稍后"), {"立即更新", "稍后"}, "立即更新", true},
      {"custom reject", MessageDialogButtons::custom("Install", "Later"), {"Install", "Later"}, "Later", false},
      {"closed by the window manager", MessageDialogButtons::custom("Install", "Later"), {"Install", "Later"}, "",
       false},
      {"yes", MessageDialogButtons::yes_no(), {"No", "Yes"}, "Yes", true},
      {"cancel", MessageDialogButtons::ok_cancel(), {"Cancel", "OK"}, "Cancel", false},
      {"a single OK", MessageDialogButtons::ok(), {"OK"}, "OK", true},
      {"underscores are shown, not mnemonics", MessageDialogButtons::custom("Save_as_new"), {"Save_as_new"},
       "Save_as_new", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::optional<bool> answer;
    int calls = 0;
    gtk::show_message_dialog({"Desktop update", "Version 1.0.12 <b>is</b> ready.", MessageDialogKind::info, c.buttons, {}},
                        [&](bool accepted) {
                          answer = accepted;
                          ++calls;
                        });
    // The dialog need not exist yet when show_message_dialog returns. The assertion stops the test
    // here, before a null dialog reaches the GTK calls below.
    ASSERT_TRUE(pump_until([] { return open_dialog() != nullptr; }));
    GtkMessageDialog* dialog = open_dialog();
    EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(dialog)), "Desktop update");
    gchar* text = nullptr;
    gboolean markup = TRUE;
    // The "text" property gives back the raw string in either mode, so "use-markup" is what tells
    // that the <b> tags are shown as typed. Starting markup at TRUE makes the check fail if the
    // property is never written. The returned string is a copy that has to be freed.
    g_object_get(dialog, "text", &text, "use-markup", &markup, nullptr);
    EXPECT_STREQ(text, "Version 1.0.12 <b>is</b> ready.");
    EXPECT_FALSE(markup);
    g_free(text);
    auto buttons = buttons_of(dialog);
    std::vector<std::string> shown;
    // The map yields its keys in byte order, so the expected texts are sorted as well. This
    // compares which buttons there are, not their order in the dialog.
    for (const auto& [t, b] : buttons) shown.push_back(t);
    auto expected_shown = c.shown;
    std::sort(expected_shown.begin(), expected_shown.end());
    EXPECT_EQ(shown, expected_shown);
    EXPECT_FALSE(answer);  // nothing before the user acts

    if (c.press.empty()) {
      // This acts like the close button of the window frame: GTK handles the request from the main
      // loop, so the dialog is still there when the call returns.
      gtk_window_close(GTK_WINDOW(dialog));
    } else {
      // Checked first because operator[] would insert a null button for a text that is not there.
      ASSERT_TRUE(buttons.count(c.press));
      gtk_button_clicked(buttons[c.press]);
    }
    // Waiting for the dialog to vanish too keeps the next case's open_dialog from finding this
    // one.
    ASSERT_TRUE(pump_until([&] { return answer.has_value() && open_dialog() == nullptr; }));
    EXPECT_EQ(*answer, c.expected);
    // Gives a second, unwanted call of the callback the chance to run before the calls are
    // counted.
    pump_until([] { return !g_main_context_pending(nullptr); });
    EXPECT_EQ(calls, 1);
  }
}

TEST_F(Dialog, AskedFromAnotherThreadItIsShownAndAnsweredOnTheMainThread) {
  auto main_thread = std::this_thread::get_id();
  std::optional<std::thread::id> answered_on;
  std::thread asker([&] {
    gtk::show_message_dialog({"t", "m", MessageDialogKind::warning, MessageDialogButtons::yes_no(), {}},
                        [&](bool) { answered_on = std::this_thread::get_id(); });
  });
  // The join comes before the main loop is turned, so show_message_dialog has to return without
  // waiting for the dialog; if it waited, neither thread could go on.
  asker.join();
  ASSERT_TRUE(pump_until([] { return open_dialog() != nullptr; }));
  gtk_button_clicked(buttons_of(open_dialog())["Yes"]);
  ASSERT_TRUE(pump_until([&] { return answered_on.has_value(); }));
  EXPECT_EQ(*answered_on, main_thread);
}

TEST_F(Dialog, BelongsToTheWindowWithTheGivenLabelAndAnswersFalseWhenItGoesAway) {
  GtkWidget* main_window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  // The label given in the options is matched against this data entry. The window owns the
  // duplicated string and releases it with g_free.
  g_object_set_data_full(G_OBJECT(main_window), window_label_data_key, g_strdup("main"), g_free);
  gtk_widget_show(main_window);

  std::optional<bool> answer;
  gtk::show_message_dialog({"t", "m", MessageDialogKind::info, MessageDialogButtons::ok_cancel(), "main"},
                      [&](bool a) { answer = a; });
  ASSERT_TRUE(pump_until([] { return open_dialog() != nullptr; }));
  EXPECT_EQ(gtk_window_get_transient_for(GTK_WINDOW(open_dialog())), GTK_WINDOW(main_window));
  EXPECT_TRUE(gtk_window_get_modal(GTK_WINDOW(open_dialog())));
  gtk_widget_destroy(main_window);  // the dialog goes with it
  // No button was pressed, yet the callback still has to run, so a caller is not left waiting when
  // the parent is destroyed.
  ASSERT_TRUE(pump_until([&] { return answer.has_value(); }));
  EXPECT_FALSE(*answer);

  // An unknown label: no parent, but the dialog is shown.
  gtk::show_message_dialog({"t", "m", MessageDialogKind::info, MessageDialogButtons::ok(), "no-such-window"}, [](bool) {});
  ASSERT_TRUE(pump_until([] { return open_dialog() != nullptr; }));
  EXPECT_EQ(gtk_window_get_transient_for(GTK_WINDOW(open_dialog())), nullptr);
}

TEST_F(Dialog, ACoroutineGetsTheAnswerOnItsOwnExecutor) {
  asio::io_context io;
  // Without the guard, io.run() could return before the coroutine is queued or while it is
  // suspended on the dialog, and nothing would be left to resume it.
  auto guard = asio::make_work_guard(io);
  std::thread io_thread([&] { io.run(); });
  std::optional<std::pair<bool, std::thread::id>> result;
  // Guards result, which the io thread writes while the main thread polls it.
  std::mutex m;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        // Named first: g++ 12 would destroy a braced temporary here twice.
        MessageDialogOptions options{"t", "m", MessageDialogKind::question, MessageDialogButtons::custom("Go", "Stop"),
                                     {}};
        bool accepted = co_await gtk::ask_message_dialog(std::move(options));
        std::lock_guard lock(m);
        result.emplace(accepted, std::this_thread::get_id());
      },
      asio::detached);
  ASSERT_TRUE(pump_until([] { return open_dialog() != nullptr; }));
  gtk_button_clicked(buttons_of(open_dialog())["Go"]);
  ASSERT_TRUE(pump_until([&] {
    std::lock_guard lock(m);
    return result.has_value();
  }));
  // The coroutine writes result once, and the poll above has seen that write under the lock, so
  // reading it here needs no lock.
  EXPECT_TRUE(result->first);
  EXPECT_EQ(result->second, io_thread.get_id());
  // run() returns only after the guard is released, so this has to come before the join.
  guard.reset();
  io_thread.join();
}

}  // namespace
}  // namespace tovi::framework
