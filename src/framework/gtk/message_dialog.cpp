#include "framework/gtk/message_dialog.h"

#include <memory>

#include <gtk/gtk.h>

#include "framework/gtk/glib_ptr.h"

namespace tovi::framework::gtk {

namespace {

struct Request {
  MessageDialogOptions options;
  std::function<void(bool)> on_answer;
  bool answered = false;

  void answer(bool accepted) {
    if (answered) return;
    answered = true;
    if (on_answer) on_answer(accepted);
  }
};

// Runs fn on the thread of the default main context. g_main_context_invoke would run
// it on a worker thread that manages to acquire the context while the loop is not
// running, and GTK must never be touched there; so off the loop thread the call is
// always queued.
void on_main_loop(std::unique_ptr<Request> request, void (*fn)(std::unique_ptr<Request>)) {
  if (g_main_context_is_owner(g_main_context_default())) {
    fn(std::move(request));
    return;
  }
  struct Queued {
    std::unique_ptr<Request> request;
    void (*fn)(std::unique_ptr<Request>);
  };
  GSourcePtr source(g_idle_source_new());
  g_source_set_priority(source.get(), G_PRIORITY_DEFAULT);
  g_source_set_callback(
      source.get(),
      [](gpointer data) -> gboolean {
        auto* queued = static_cast<Queued*>(data);
        queued->fn(std::move(queued->request));
        return G_SOURCE_REMOVE;
      },
      hand_over(Queued{std::move(request), fn}), [](gpointer data) { take_back<Queued>(data); });
  g_source_attach(source.get(), g_main_context_default());
}

GtkWindow* find_parent(const std::optional<std::string>& label) {
  if (!label) return nullptr;
  GtkWindow* found = nullptr;
  GListPtr toplevels(gtk_window_list_toplevels());
  for (GList* l = toplevels.get(); l != nullptr && found == nullptr; l = l->next) {
    auto* stored = static_cast<const char*>(g_object_get_data(G_OBJECT(l->data), window_label_data_key));
    if (stored != nullptr && *label == stored) found = GTK_WINDOW(l->data);
  }
  return found;
}

// Button labels are mnemonic texts in GTK: a lone "_" would vanish.
std::string plain_label(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '_') out += '_';
    out += c;
  }
  return out;
}

GtkMessageType message_type(MessageDialogKind kind) {
  switch (kind) {
    case MessageDialogKind::warning: return GTK_MESSAGE_WARNING;
    case MessageDialogKind::error: return GTK_MESSAGE_ERROR;
    case MessageDialogKind::question: return GTK_MESSAGE_QUESTION;
    case MessageDialogKind::info: break;
  }
  return GTK_MESSAGE_INFO;
}

void show_now(std::unique_ptr<Request> request) {
  if (gdk_display_get_default() == nullptr) {
    request->answer(false);
    return;
  }
  const auto& o = request->options;
  GtkWindow* parent = find_parent(o.parent_label);
  auto flags = parent ? GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT) : GtkDialogFlags(0);
  GtkWidget* dialog = gtk_message_dialog_new(parent, flags, message_type(o.kind), GTK_BUTTONS_NONE, "%s",
                                             o.message.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), o.title.c_str());
  if (o.buttons.reject_label)
    gtk_dialog_add_button(GTK_DIALOG(dialog), plain_label(*o.buttons.reject_label).c_str(), GTK_RESPONSE_REJECT);
  gtk_dialog_add_button(GTK_DIALOG(dialog), plain_label(o.buttons.accept_label).c_str(), GTK_RESPONSE_ACCEPT);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);

  // The request lives as long as the signal handler; a dialog destroyed without an
  // answer (its parent went away) still answers false.
  g_signal_connect_data(
      dialog, "response",
      G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
        static_cast<Request*>(data)->answer(response == GTK_RESPONSE_ACCEPT);
        gtk_widget_destroy(GTK_WIDGET(d));
      }),
      request.release(),
      [](gpointer data, GClosure*) { take_back<Request>(data)->answer(false); },
      GConnectFlags(0));
  gtk_widget_show(dialog);
}

}  // namespace

void show_message_dialog(MessageDialogOptions options, DialogAnswer on_answer) {
  on_main_loop(std::make_unique<Request>(Request{std::move(options), std::move(on_answer)}), &show_now);
}

}  // namespace tovi::framework::gtk
