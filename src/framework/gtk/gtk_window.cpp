#include "framework/gtk/gtk_window.h"

#include <fmt/format.h>

#include "framework/app/app_core.h"
#include "framework/gtk/app_menu.h"
#include "framework/gtk/data_waits.h"
#include "framework/gtk/gobject_ptr.h"
#include "framework/gtk/gtk_backend.h"
#include "framework/gtk/guard_rules.h"
#include "framework/gtk/main_thread_delete.h"
#include "framework/gtk/page_scripts.h"
#include "framework/gtk/web_view_settings.h"
#include "framework/gtk/window_chrome.h"

namespace tovi::framework::gtk {

namespace {

tl::unexpected<Error> gone_error() { return fail(ErrorCode::window_gone, std::string(window_gone_error)); }

tl::unexpected<Error> gone_error(std::string_view what) {
  return fail(ErrorCode::window_gone, fmt::format("cannot {}: {}", what, window_gone_error));
}

}  // namespace

GtkWindowBackend::GtkWindowBackend(Key, GtkBackend& backend, WindowPlan plan)
    : WindowBackend(plan.label, backend.core()), backend_(backend), plan_(std::move(plan)) {}

GtkWindowBackend::~GtkWindowBackend() = default;

Result<std::shared_ptr<GtkWindowBackend>> GtkWindowBackend::create(GtkBackend& backend, WindowPlan plan,
                                                                   WebKitWebContext* context,
                                                                   const std::optional<Menu>& menu) {
  auto first = resolve_webview_url(plan.url);
  if (!first) return tl::unexpected(first.error());
  auto self = make_main_thread_shared<GtkWindowBackend>(backend.main_thread(), Key(), backend, std::move(plan));
  const WindowPlan& s = self->plan_;

  GObjectPtr<WebKitUserContentManager> manager(webkit_user_content_manager_new());
  add_page_scripts(manager.get(), s);
  self->view_ = new_web_view(s, context, manager.get());
  if (s.guarded_navigation) add_guard_rule(self->view_, *s.guarded_navigation);
  if (s.page_bridge) self->bridge_.emplace(backend, self->view_, self);
  self->window_ = new_window_chrome(s);

  self->box_ = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_container_add(GTK_CONTAINER(self->window_), self->box_);
  gtk_box_pack_end(GTK_BOX(self->box_), GTK_WIDGET(self->view_), TRUE, TRUE, 0);
  if (menu) self->set_menu(*menu);

  self->navigation_.emplace(self->view_, self->plan_, self);
  self->connect_signals();
  gtk_widget_show_all(self->box_);
  if (s.visible) gtk_widget_show(GTK_WIDGET(self->window_));
  else gtk_widget_realize(GTK_WIDGET(self->window_));

  webkit_web_view_load_uri(self->view_, first->href().c_str());
  return self;
}

void GtkWindowBackend::connect_signals() {
  auto connect = [this](gpointer instance, const char* signal, GCallback handler) {
    // Each handler gets the raw this, so the connections have to go before the object does;
    // on_destroyed clears them.
    signals_.emplace_back(instance, signal, handler, this);
  };
  connect(window_, "delete-event", G_CALLBACK(on_delete));
  connect(window_, "destroy", G_CALLBACK(on_destroy));
  connect(window_, "configure-event", G_CALLBACK(on_configure));
  connect(window_, "window-state-event", G_CALLBACK(on_window_state));
  connect(window_, "focus-in-event", G_CALLBACK(on_focus_in));
  connect(window_, "focus-out-event", G_CALLBACK(on_focus_out));
  connect(view_, "load-changed", G_CALLBACK(on_load_changed));
  connect(view_, "notify::uri", G_CALLBACK(on_uri_changed));
  connect(view_, "load-failed", G_CALLBACK(on_load_failed));
  if (!plan_.drag_drop) {
    connect(view_, "drag-motion", G_CALLBACK(on_drag_motion));
    connect(view_, "drag-drop", G_CALLBACK(on_drag_drop));
  }
}

std::shared_ptr<GtkWindowBackend> GtkWindowBackend::shared_self() {
  return std::static_pointer_cast<GtkWindowBackend>(shared_from_this());
}

// --- any-thread operations ----------------------------------------------------------

bool GtkWindowBackend::on_main(std::function<void(GtkWindowBackend&)> fn) {
  if (gone()) return false;
  if (backend_.is_main_thread()) {
    fn(*this);
    return true;
  }
  std::weak_ptr<GtkWindowBackend> weak = shared_self();
  return backend_.post([weak, fn = std::move(fn)] {
    auto self = weak.lock();
    if (self && !self->gone()) fn(*self);
  });
}

Result<void> GtkWindowBackend::window_op(const char* what, void (*op)(GtkWindowBackend&)) {
  if (!on_main(op)) return gone_error(fmt::format("{} the window", what));
  return {};
}

LoopAccess GtkWindowBackend::loop_access() {
  return LoopAccess{backend_.is_main_thread(), &backend_.loop_ended_flag(), &gone_flag(),
                    [this](std::function<void()> fn) { return on_main([fn](GtkWindowBackend&) { fn(); }); }};
}

Result<url::Url> GtkWindowBackend::current_url() const {
  std::lock_guard lock(url_mutex_);
  if (gone()) return gone_error();
  if (!committed_url_) return fail(ErrorCode::failed, "the web view shows no page yet");
  return *committed_url_;
}

Result<void> GtkWindowBackend::navigate(const url::Url& target) {
  std::string href = target.href();
  if (!on_main([href](GtkWindowBackend& self) {
        ++self.loads_requested_;
        webkit_web_view_load_uri(self.view_, href.c_str());
      }))
    return gone_error("navigate");
  return {};
}

Result<void> GtkWindowBackend::clear_browsing_data() {
  std::weak_ptr<GtkWindowBackend> weak = shared_self();
  auto done = wait_for_loop<bool>(loop_access(), [weak](Answer<bool> answer) {
    auto self = weak.lock();
    if (!self || !self->view_) return answer(gone_error());
    start_clearing_data(webkit_web_view_get_website_data_manager(self->view_), std::move(answer));
  });
  if (!done) return tl::unexpected(done.error());
  return {};
}

Result<std::vector<Cookie>> GtkWindowBackend::cookies_for(const url::Url& target) {
  std::weak_ptr<GtkWindowBackend> weak = shared_self();
  return wait_for_loop<std::vector<Cookie>>(loop_access(), [weak, href = target.href()](Answer<std::vector<Cookie>> answer) {
    auto self = weak.lock();
    if (!self || !self->view_) return answer(gone_error());
    WebKitWebsiteDataManager* manager = webkit_web_view_get_website_data_manager(self->view_);
    start_reading_cookies(webkit_website_data_manager_get_cookie_manager(manager), href, std::move(answer));
  });
}

Result<void> GtkWindowBackend::show() {
  return window_op("show", [](GtkWindowBackend& s) { gtk_widget_show(GTK_WIDGET(s.window_)); });
}

Result<void> GtkWindowBackend::hide() {
  return window_op("hide", [](GtkWindowBackend& s) { gtk_widget_hide(GTK_WIDGET(s.window_)); });
}

Result<void> GtkWindowBackend::unminimize() {
  return window_op("unminimize", [](GtkWindowBackend& s) { gtk_window_deiconify(s.window_); });
}

Result<void> GtkWindowBackend::set_focus() {
  return window_op("focus", [](GtkWindowBackend& s) {
    present_window(s.window_);
    gtk_widget_grab_focus(GTK_WIDGET(s.view_));
  });
}

Result<void> GtkWindowBackend::close() {
  // Acts like the user's close button: it goes through on_delete, where a listener can prevent it,
  // so success does not mean the window is gone.
  return window_op("close", [](GtkWindowBackend& s) { gtk_window_close(s.window_); });
}

Result<void> GtkWindowBackend::set_title(const std::string& title) {
  if (!on_main([title](GtkWindowBackend& s) { gtk_window_set_title(s.window_, title.c_str()); }))
    return gone_error("set the title");
  return {};
}

Result<void> GtkWindowBackend::start_dragging() {
  if (!backend_.is_main_thread() || gone()) return gone_error();
  return begin_move_drag(window_);
}

Result<void> GtkWindowBackend::toggle_maximize() {
  if (!backend_.is_main_thread() || gone()) return gone_error();
  if (!plan_.resizable || !plan_.maximizable) return {};
  if (gtk_window_is_maximized(window_)) gtk_window_unmaximize(window_);
  else gtk_window_maximize(window_);
  return {};
}

void GtkWindowBackend::set_menu(const Menu& menu) {
  if (gone()) return;
  if (menu_bar_) gtk_widget_destroy(menu_bar_);
  menu_bar_ = build_menu_bar(menu, shared_self());
  gtk_box_pack_start(GTK_BOX(box_), menu_bar_, FALSE, FALSE, 0);
  gtk_widget_show_all(menu_bar_);
}

void GtkWindowBackend::decide_refused_navigation(const char* uri) {
  if (!gone() && navigation_) navigation_->decide_refused(uri);
}

// --- the calling document -----------------------------------------------------------

std::optional<Window> GtkWindowBackend::live_window() {
  if (gone()) return std::nullopt;
  return Window(shared_self());
}

Result<void> GtkWindowBackend::send_to_document(const std::string& token, std::uint32_t id, std::string json_text) {
  if (gone()) return gone_error();
  if (channels_.push(token, id, std::move(json_text))) {
    std::weak_ptr<GtkWindowBackend> weak = shared_self();
    if (!backend_.post([weak] {
          if (auto self = weak.lock()) self->channels_.flush(self->gone() ? nullptr : self->view_);
        }))
      return fail(ErrorCode::loop_stopped, "the event loop has stopped");
  }
  return {};
}

// --- events -------------------------------------------------------------------------

gboolean GtkWindowBackend::on_delete(GtkWidget*, GdkEvent*, gpointer p) {
  auto* self = static_cast<GtkWindowBackend*>(p);
  auto keep = self->shared_self();
  WindowEvent event(WindowEventKind::close_requested);
  self->emit(event);
  return event.close_prevented() ? TRUE : FALSE;
}

void GtkWindowBackend::on_destroy(GtkWidget*, gpointer p) { static_cast<GtkWindowBackend*>(p)->destroy(); }

void GtkWindowBackend::end_page_impl() { page_->end(); }

void GtkWindowBackend::release_impl() {
  // What touches GLib goes here, on the main thread, while GTK is still at the start of the
  // window's destruction: the last reference to this backend is often dropped on another
  // thread (a command's Window copy ending with its task), and a signal disconnected there
  // would race GTK disposing the same widgets. (Dropping the connection of this very
  // handler during its emission is allowed.)
  signals_.clear();
  if (plan_.guarded_navigation) remove_guard_rule(view_);
  navigation_.reset();
  bridge_.reset();
  window_ = nullptr;
  view_ = nullptr;
  box_ = nullptr;
  menu_bar_ = nullptr;
}

gboolean GtkWindowBackend::on_configure(GtkWidget*, GdkEventConfigure*, gpointer p) {
  auto* self = static_cast<GtkWindowBackend*>(p);
  int width = 0, height = 0;
  gtk_window_get_size(self->window_, &width, &height);
  // The signal also comes for plain moves, hence the comparison. Example: an 800x600 window with
  // maximized_ set grows to 1920x1080; the new size is stored but not reported. Back at 800x600
  // with the flag cleared, the size differs again and resized carries 800 and 600.
  if (width != self->width_ || height != self->height_) {
    self->width_ = width;
    self->height_ = height;
    // The remembered size is the normal one, never the maximized or full-screen size.
    if (!self->maximized_ && !self->fullscreen_) {
      WindowEvent event(WindowEventKind::resized, width, height);
      self->emit(event);
    }
  }
  return FALSE;
}

gboolean GtkWindowBackend::on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer p) {
  auto* self = static_cast<GtkWindowBackend*>(p);
  // The state is a bit set; other bits, such as focused, must not count.
  self->maximized_ = (event->new_window_state & GDK_WINDOW_STATE_MAXIMIZED) != 0;
  self->fullscreen_ = (event->new_window_state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
  return FALSE;
}

gboolean GtkWindowBackend::on_focus_in(GtkWidget*, GdkEvent*, gpointer p) {
  WindowEvent event(WindowEventKind::focused);
  static_cast<GtkWindowBackend*>(p)->emit(event);
  return FALSE;
}

gboolean GtkWindowBackend::on_focus_out(GtkWidget*, GdkEvent*, gpointer p) {
  WindowEvent event(WindowEventKind::unfocused);
  static_cast<GtkWindowBackend*>(p)->emit(event);
  return FALSE;
}

void GtkWindowBackend::on_load_changed(WebKitWebView* view, WebKitLoadEvent load_event, gpointer p) {
  auto* self = static_cast<GtkWindowBackend*>(p);
  if (load_event != WEBKIT_LOAD_COMMITTED && load_event != WEBKIT_LOAD_FINISHED) return;
  const char* uri = webkit_web_view_get_uri(view);
  // A refused load shows its URI for a moment; the page never left.
  if (self->navigation_ && self->navigation_->hides(uri)) return;
  auto parsed = url::Url::parse(uri ? uri : "");
  if (load_event == WEBKIT_LOAD_COMMITTED) {
    // The previous document is gone, and with it every channel it made.
    std::exchange(self->page_, std::make_shared<PageLife>())->end();
  }
  if (parsed && load_event == WEBKIT_LOAD_COMMITTED) {
    std::lock_guard lock(self->url_mutex_);
    self->committed_url_ = *parsed;
  }
  if (!parsed || !self->plan_.on_page_load) return;
  auto keep = self->shared_self();
  self->plan_.on_page_load(Window(keep), *parsed,
                           load_event == WEBKIT_LOAD_COMMITTED ? PageLoadKind::started : PageLoadKind::finished);
}

void GtkWindowBackend::on_uri_changed(GObject*, GParamSpec*, gpointer p) {
  auto* self = static_cast<GtkWindowBackend*>(p);
  // Same-document changes (history.pushState, fragments) happen outside a load; during a
  // load the URI is the provisional one, and the commit records it.
  if (webkit_web_view_is_loading(self->view_)) return;
  const char* uri = webkit_web_view_get_uri(self->view_);
  if (self->navigation_ && self->navigation_->hides(uri)) return;
  if (auto parsed = url::Url::parse(uri ? uri : "")) {
    std::lock_guard lock(self->url_mutex_);
    self->committed_url_ = *parsed;
  }
}

gboolean GtkWindowBackend::on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error, gpointer p) {
  auto* self = static_cast<GtkWindowBackend*>(p);
  // A load that was cancelled or refused did not fail; the rest (refused, reset, TLS) go
  // to the page-load hook.
  if (!error || !self->plan_.on_page_load || error->domain == WEBKIT_POLICY_ERROR ||
      (error->domain == WEBKIT_NETWORK_ERROR && error->code == WEBKIT_NETWORK_ERROR_CANCELLED))
    return FALSE;
  auto failed = url::Url::parse(uri ? uri : "");
  if (!failed) return FALSE;
  auto keep = self->shared_self();
  const auto before = self->loads_requested_;
  self->plan_.on_page_load(Window(keep), *failed, PageLoadKind::failed);
  // A hook that sent the window elsewhere keeps WebKit's error page from replacing that load.
  return self->loads_requested_ != before ? TRUE : FALSE;
}

// Files dragged in from another program are refused; drags inside the page (no GTK source
// widget of ours is needed for those: WebKit is their source) carry on.
gboolean GtkWindowBackend::on_drag_motion(GtkWidget*, GdkDragContext* context, gint, gint, guint time, gpointer) {
  if (gtk_drag_get_source_widget(context)) return FALSE;
  gdk_drag_status(context, GdkDragAction(0), time);
  return TRUE;
}

gboolean GtkWindowBackend::on_drag_drop(GtkWidget*, GdkDragContext* context, gint, gint, guint time, gpointer) {
  if (gtk_drag_get_source_widget(context)) return FALSE;
  // The source still has to be told that the drag is over: no success, and nothing to delete.
  gtk_drag_finish(context, FALSE, FALSE, time);
  return TRUE;
}

}  // namespace tovi::framework::gtk
