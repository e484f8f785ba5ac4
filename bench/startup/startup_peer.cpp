// The peer: a bare GtkWindow with one WebKitWebView loading a small page, nothing else but
// WebKit's sandbox, which the program's web views run in too. It prints "LOADED" when the page
// has finished, and with --idle "IDLE" two seconds later, staying until its standard input
// ends, as startup_probe does.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <limits>
#include <thread>

namespace {

bool want_idle = false;

gboolean report_idle(gpointer) {
  std::printf("IDLE\n");
  std::fflush(stdout);
  std::thread([] {
    std::cin.ignore(std::numeric_limits<std::streamsize>::max());
    g_idle_add(
        [](gpointer) {
          gtk_main_quit();
          return G_SOURCE_REMOVE;
        },
        nullptr);
  }).detach();
  return G_SOURCE_REMOVE;
}

void on_load(WebKitWebView*, WebKitLoadEvent event, gpointer) {
  if (event != WEBKIT_LOAD_FINISHED) return;
  std::printf("LOADED\n");
  std::fflush(stdout);
  if (want_idle) g_timeout_add(2000, report_idle, nullptr);
  else gtk_main_quit();
}

}  // namespace

int main(int argc, char** argv) {
  want_idle = argc > 1 && std::strcmp(argv[1], "--idle") == 0;
  gtk_init(nullptr, nullptr);
  webkit_web_context_set_sandbox_enabled(webkit_web_context_get_default(), TRUE);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1109, 676);
  GtkWidget* view = webkit_web_view_new();
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load), nullptr);
  gtk_container_add(GTK_CONTAINER(window), view);
  gtk_widget_show_all(window);
  webkit_web_view_load_html(WEBKIT_WEB_VIEW(view),
                            "<!doctype html><html lang=\"zh-CN\"><head><meta charset=\"UTF-8\"><title>peer</title>"
                            "</head><body><div id=\"root\">peer</div></body></html>",
                            "about:blank");
  gtk_main();
  return 0;
}
