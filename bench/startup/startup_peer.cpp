// The peer: a bare GtkWindow with one WebKitWebView loading a small page, nothing else.
// It prints "LOADED" when the page has finished, and with --rss "RSS <kB>" two seconds
// later, as startup_probe does.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

namespace {

bool want_rss = false;

long resident_kb() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

gboolean report_rss(gpointer) {
  std::printf("RSS %ld\n", resident_kb());
  std::fflush(stdout);
  gtk_main_quit();
  return G_SOURCE_REMOVE;
}

void on_load(WebKitWebView*, WebKitLoadEvent event, gpointer) {
  if (event != WEBKIT_LOAD_FINISHED) return;
  std::printf("LOADED\n");
  std::fflush(stdout);
  if (want_rss) g_timeout_add(2000, report_rss, nullptr);
  else gtk_main_quit();
}

}  // namespace

int main(int argc, char** argv) {
  want_rss = argc > 1 && std::strcmp(argv[1], "--rss") == 0;
  gtk_init(nullptr, nullptr);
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
