#pragma once

// One application window on GTK: a GtkWindow holding an optional menu bar and one
// WebKitWebView. Copies of its handle may live on any thread; GTK objects are touched on
// the main thread only, and operations from other threads are queued there.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "framework/bridge/document.h"
#include "framework/bridge/page_life.h"
#include "framework/desktop/menu.h"
#include "framework/gtk/bridge_transport.h"
#include "framework/gtk/channel_queue.h"
#include "framework/gtk/navigation_policy.h"
#include "framework/gtk/signal_connection.h"
#include "framework/window/window.h"
#include "framework/window/window_builder.h"

namespace tovi::framework::gtk {

class GtkBackend;
struct LoopAccess;

class GtkWindowBackend final : public WindowBackend, public DocumentHost {
  struct Key {
    explicit Key() = default;
  };

 public:
  // Main thread. Creates the window and its web view and starts loading the first URL.
  // The last reference to it deletes it on the main thread, wherever that reference drops.
  static Result<std::shared_ptr<GtkWindowBackend>> create(GtkBackend& backend, WindowPlan plan,
                                                          WebKitWebContext* context, const std::optional<Menu>& menu);
  // Only create() makes one: the key is private.
  GtkWindowBackend(Key, GtkBackend& backend, WindowPlan plan);
  ~GtkWindowBackend() override;

  Result<url::Url> current_url() const override;
  Result<void> navigate(const url::Url& target) override;
  Result<void> clear_browsing_data() override;
  Result<std::vector<Cookie>> cookies_for(const url::Url& target) override;
  Result<void> show() override;
  Result<void> hide() override;
  Result<void> unminimize() override;
  Result<void> set_focus() override;
  Result<void> close() override;
  Result<void> set_title(const std::string& title) override;
  Result<void> start_dragging() override;
  Result<void> toggle_maximize() override;

  std::optional<Window> live_window() override;
  // Any thread: queues one channel message for the document with this token.
  Result<void> send_to_document(const std::string& token, std::uint32_t id,
                                                   std::string json_text) override;
  // Main thread (the bridge asks for it as a call arrives).
  std::shared_ptr<PageLife> current_page() override { return page_; }

  // Main thread.
  void set_menu(const Menu& menu);
  // A main-frame load the navigation guard kept back (its private-scheme URI).
  void decide_refused_navigation(const char* uri);

  GtkWindow* gtk_window() const { return window_; }
  WebKitWebView* web_view() const { return view_; }

 private:
  // Runs fn on the main thread with this window alive; false when it cannot.
  bool on_main(std::function<void(GtkWindowBackend&)> fn);
  Result<void> window_op(const char* what, void (*op)(GtkWindowBackend&));
  LoopAccess loop_access();

  std::shared_ptr<GtkWindowBackend> shared_self();
  void connect_signals();

  // The steps of the shared destruction that are GTK's own.
  void end_page_impl() override;
  void release_impl() override;

  // signal handlers
  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self);
  static void on_destroy(GtkWidget*, gpointer self);
  static gboolean on_configure(GtkWidget*, GdkEventConfigure*, gpointer self);
  static gboolean on_window_state(GtkWidget*, GdkEventWindowState*, gpointer self);
  static gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer self);
  static gboolean on_focus_out(GtkWidget*, GdkEvent*, gpointer self);
  static void on_load_changed(WebKitWebView*, WebKitLoadEvent, gpointer self);
  static void on_uri_changed(GObject*, GParamSpec*, gpointer self);
  static gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error, gpointer self);
  static gboolean on_drag_motion(GtkWidget*, GdkDragContext*, gint, gint, guint time, gpointer);
  static gboolean on_drag_drop(GtkWidget*, GdkDragContext*, gint, gint, guint time, gpointer);

  GtkBackend& backend_;
  WindowPlan plan_;

  // main thread only
  GtkWindow* window_ = nullptr;  // owned by GTK (a toplevel); alive until destroyed
  WebKitWebView* view_ = nullptr;
  GtkWidget* box_ = nullptr;
  GtkWidget* menu_bar_ = nullptr;
  bool maximized_ = false;
  bool fullscreen_ = false;
  int width_ = 0;
  int height_ = 0;
  std::uint64_t loads_requested_ = 0;  // by navigate()
  std::optional<BridgeTransport> bridge_;
  std::optional<NavigationPolicy> navigation_;
  SignalConnections signals_;
  // The document shown now; replaced at each commit (main thread only).
  std::shared_ptr<PageLife> page_ = std::make_shared<PageLife>();

  mutable std::mutex url_mutex_;
  std::optional<url::Url> committed_url_;

  ChannelQueue channels_;
};

}  // namespace tovi::framework::gtk
