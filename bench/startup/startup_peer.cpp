// The peer: a bare GtkWindow with one WebKitWebView, nothing else but WebKit's sandbox, which
// the program's web views run in too. It loads the program's own local page (its files from
// frontend/, served from a custom scheme as the program serves them), whose script, finding no
// command bridge, shows its failure view: the picture, one line of text and the retry button,
// what the program shows when no cloud answers. So the floor loads and paints the same page
// and WebKit pays the same for it (under GL compositing, painting it is most of the web
// process's memory), and what the program costs beyond it is its own: the UI process's code,
// the web-process extension, the page bridge's scripts. It prints "LOADED" when the page has
// finished, and with --idle "IDLE" two seconds later, staying until its standard input ends,
// as startup_probe does.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <limits>
#include <string>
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

constexpr const char* scheme = "peer";

const char* content_type(const std::string& path) {
  for (const auto& [suffix, type] : {std::pair{".js", "text/javascript"}, std::pair{".css", "text/css"},
                                     std::pair{".svg", "image/svg+xml"}, std::pair{".json", "application/json"}})
    if (path.ends_with(suffix)) return type;
  return "text/html";
}

// A file of frontend/ by its request path, "/" being "/index.html".
void serve_local_page(WebKitURISchemeRequest* request, gpointer) {
  std::string path = webkit_uri_scheme_request_get_path(request);
  if (path == "/") path = "/index.html";
  gchar* bytes = nullptr;
  gsize size = 0;
  GError* error = nullptr;
  if (path.find("..") != std::string::npos ||
      !g_file_get_contents((std::string(TOVI_FRONTEND_DIR) + path).c_str(), &bytes, &size, &error)) {
    if (!error) error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no such file");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  GInputStream* stream = g_memory_input_stream_new_from_data(bytes, static_cast<gssize>(size), g_free);
  webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(size), content_type(path));
  g_object_unref(stream);
}

}  // namespace

int main(int argc, char** argv) {
  want_idle = argc > 1 && std::strcmp(argv[1], "--idle") == 0;
  gtk_init(nullptr, nullptr);
  WebKitWebContext* context = webkit_web_context_get_default();
  webkit_web_context_set_sandbox_enabled(context, TRUE);
  webkit_web_context_register_uri_scheme(context, scheme, serve_local_page, nullptr, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1109, 676);
  GtkWidget* view = webkit_web_view_new();
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load), nullptr);
  gtk_container_add(GTK_CONTAINER(window), view);
  gtk_widget_show_all(window);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), (std::string(scheme) + "://localhost/").c_str());
  gtk_main();
  return 0;
}
