#include "framework/gtk/gtk_window.h"

#include <fmt/format.h>
#include <gdk/gdkx.h>
#include <libsoup/soup.h>

#include <chrono>
#include <future>

#include "framework/app_core.h"
#include "framework/bridge.h"
#include "framework/dialog.h"
#include "framework/gtk/app_menu.h"
#include "framework/gtk/gtk_backend.h"

namespace tovi::framework::gtk {

namespace {

constexpr const char* window_gone = "the window is gone";

// --- the page bridge's reply path and calling document ------------------------------

class ReplyResponder final : public InvokeResponder {
 public:
  ReplyResponder(GtkBackend& backend, WebKitScriptMessageReply* reply, JSCContext* context)
      : backend_(backend), reply_(reply), context_(GObjectPtr<JSCContext>::ref(context)) {
    webkit_script_message_reply_ref(reply_);
  }
  ~ReplyResponder() override {
    // The reply object and the script context are main-thread only; a responder that goes
    // away elsewhere hands its references over to be released there.
    if (!reply_) return;
    WebKitScriptMessageReply* reply = reply_;
    JSCContext* context = context_.release();
    auto release = [reply, context] {
      webkit_script_message_reply_unref(reply);
      if (context) g_object_unref(context);
    };
    if (backend_.is_main_thread() || !backend_.post(release)) release();
  }

  void respond(bool ok, std::string json_text) override {
    // Both references move into the closure: dropping either here, off the main thread,
    // could be the last one while the closure has already run there.
    WebKitScriptMessageReply* reply = std::exchange(reply_, nullptr);
    JSCContext* context = context_.release();
    std::string text = encode_bridge_reply(ok, json_text);
    auto send = [reply, context, text = std::move(text)] {
      JSCValue* value = jsc_value_new_string(context, text.c_str());
      webkit_script_message_reply_return_value(reply, value);
      g_object_unref(value);
      webkit_script_message_reply_unref(reply);
      g_object_unref(context);
    };
    if (backend_.is_main_thread()) {
      send();
    } else if (!backend_.post(std::move(send))) {
      // The loop has ended: nobody is listening any more.
    }
  }

 private:
  GtkBackend& backend_;
  WebKitScriptMessageReply* reply_ = nullptr;
  GObjectPtr<JSCContext> context_;
};

class DocumentChannelSink final : public ChannelSink {
 public:
  DocumentChannelSink(std::weak_ptr<GtkWindowBackend> window, std::string token)
      : window_(std::move(window)), token_(std::move(token)) {}
  tl::expected<void, std::string> send_channel_message(std::uint32_t id, std::string json_text) override {
    auto window = window_.lock();
    if (!window) return tl::unexpected(std::string(window_gone));
    return window->queue_channel_message(token_, id, std::move(json_text));
  }

 private:
  std::weak_ptr<GtkWindowBackend> window_;
  std::string token_;
};

class DocumentSource final : public InvokeSource {
 public:
  DocumentSource(std::weak_ptr<GtkWindowBackend> window, std::string token)
      : window_(std::move(window)), token_(std::move(token)) {}
  tl::expected<Window, std::string> window() const override {
    auto window = window_.lock();
    if (!window) return tl::unexpected(std::string(window_gone));
    return Window(window);
  }
  Channel channel(std::uint32_t id) const override {
    return Channel(id, std::make_shared<DocumentChannelSink>(window_, token_));
  }

 private:
  std::weak_ptr<GtkWindowBackend> window_;
  std::string token_;
};

Cookie to_cookie(SoupCookie* c) {
  Cookie out;
  out.name = soup_cookie_get_name(c) ? soup_cookie_get_name(c) : "";
  out.value = soup_cookie_get_value(c) ? soup_cookie_get_value(c) : "";
  if (const char* d = soup_cookie_get_domain(c)) out.domain = d;
  if (const char* p = soup_cookie_get_path(c)) out.path = p;
  out.secure = soup_cookie_get_secure(c) != FALSE;
  out.http_only = soup_cookie_get_http_only(c) != FALSE;
  if (GDateTime* expires = soup_cookie_get_expires(c)) out.expires_unix = g_date_time_to_unix(expires);
  return out;
}

void add_script(WebKitUserContentManager* manager, std::string_view source, bool main_frame_only,
                const char* world = nullptr) {
  std::string text(source);
  const auto frames = main_frame_only ? WEBKIT_USER_CONTENT_INJECT_TOP_FRAME : WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES;
  WebKitUserScript* script =
      world ? webkit_user_script_new_for_world(text.c_str(), frames, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, world,
                                               nullptr, nullptr)
            : webkit_user_script_new(text.c_str(), frames, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr,
                                     nullptr);
  webkit_user_content_manager_add_script(manager, script);
  webkit_user_script_unref(script);
}

bool is_frame_document_scheme(std::string_view scheme) {
  // srcdoc, blank, data and blob documents are frames here: a top-level navigation to
  // data: is refused by WebKit itself, and these never leave the page.
  return scheme == "about" || scheme == "data" || scheme == "blob";
}

}  // namespace

GtkWindowBackend::GtkWindowBackend(GtkBackend& backend, WindowPlan plan)
    : backend_(backend), core_(backend.core()), plan_(std::move(plan)) {}

GtkWindowBackend::~GtkWindowBackend() = default;

tl::expected<std::shared_ptr<GtkWindowBackend>, std::string> GtkWindowBackend::create(GtkBackend& backend,
                                                                                        WindowPlan plan,
                                                                                        WebKitWebContext* context,
                                                                                        const std::optional<Menu>& menu) {
  auto first = resolve_webview_url(plan.url);
  if (!first) return tl::unexpected(first.error());
  std::shared_ptr<GtkWindowBackend> self(new GtkWindowBackend(backend, std::move(plan)));
  const WindowPlan& s = self->plan_;

  WebKitUserContentManager* manager = webkit_user_content_manager_new();
  self->install_scripts(manager);
  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_developer_extras(settings, s.devtools);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  // A page restored from the back/forward cache gets no response decision, so an https
  // page would come back without the navigation hook being asked (Back in the page menu).
  webkit_settings_set_enable_page_cache(settings, FALSE);
  webkit_settings_set_enable_write_console_messages_to_stdout(settings, s.console_to_stdout);
  if (s.user_agent) webkit_settings_set_user_agent(settings, s.user_agent->c_str());

  self->view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager",
                                             manager, "settings", settings, nullptr));
  g_object_unref(manager);
  g_object_unref(settings);

  self->window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  g_object_set_data_full(G_OBJECT(self->window_), window_label_data_key, g_strdup(s.label.c_str()), g_free);
  gtk_window_set_title(self->window_, s.title.c_str());
  gtk_window_set_default_size(self->window_, static_cast<int>(s.inner_size.width), static_cast<int>(s.inner_size.height));
  if (s.min_inner_size || s.max_inner_size) {
    GdkGeometry geometry{};
    int hints = 0;
    if (s.min_inner_size) {
      geometry.min_width = static_cast<int>(s.min_inner_size->width);
      geometry.min_height = static_cast<int>(s.min_inner_size->height);
      hints |= GDK_HINT_MIN_SIZE;
    }
    if (s.max_inner_size) {
      geometry.max_width = static_cast<int>(s.max_inner_size->width);
      geometry.max_height = static_cast<int>(s.max_inner_size->height);
      hints |= GDK_HINT_MAX_SIZE;
    }
    gtk_window_set_geometry_hints(self->window_, nullptr, &geometry, GdkWindowHints(hints));
  }
  if (s.position) gtk_window_move(self->window_, static_cast<int>(s.position->first), static_cast<int>(s.position->second));
  else if (s.center) gtk_window_set_position(self->window_, GTK_WIN_POS_CENTER);
  gtk_window_set_resizable(self->window_, s.resizable);
  gtk_window_set_deletable(self->window_, s.closable);
  gtk_window_set_decorated(self->window_, s.decorations);
  gtk_window_set_keep_above(self->window_, s.always_on_top);
  gtk_window_set_skip_taskbar_hint(self->window_, s.skip_taskbar);
  gtk_window_set_focus_on_map(self->window_, s.focused);
  if (s.maximized) gtk_window_maximize(self->window_);
  if (s.fullscreen) gtk_window_fullscreen(self->window_);

  self->box_ = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_container_add(GTK_CONTAINER(self->window_), self->box_);
  gtk_box_pack_end(GTK_BOX(self->box_), GTK_WIDGET(self->view_), TRUE, TRUE, 0);
  if (menu) self->set_menu(*menu);

  self->connect_signals();
  gtk_widget_show_all(self->box_);
  if (s.visible) gtk_widget_show(GTK_WIDGET(self->window_));
  else gtk_widget_realize(GTK_WIDGET(self->window_));

  webkit_web_view_load_uri(self->view_, first->href().c_str());
  return self;
}

void GtkWindowBackend::install_scripts(WebKitUserContentManager* manager) {
  const std::string world(bridge_world_name());
  const std::string handler(bridge_handler_name());
  g_signal_connect(manager, ("script-message-with-reply-received::" + handler).c_str(), G_CALLBACK(on_script_message),
                   this);
  webkit_user_content_manager_register_script_message_handler_with_reply(manager, handler.c_str(), world.c_str());
  // The bridge first, so every later script (and the page) finds it.
  add_script(manager, bridge_world_script(), false, world.c_str());
  add_script(manager, bridge_page_script(), false);
  add_script(manager, drag_region_script(), true);
  for (const InitScript& script : plan_.init_scripts) add_script(manager, script.source, script.main_frame_only);
}

void GtkWindowBackend::connect_signals() {
  g_signal_connect(window_, "delete-event", G_CALLBACK(on_delete), this);
  g_signal_connect(window_, "destroy", G_CALLBACK(on_destroy), this);
  g_signal_connect(window_, "configure-event", G_CALLBACK(on_configure), this);
  g_signal_connect(window_, "window-state-event", G_CALLBACK(on_window_state), this);
  g_signal_connect(window_, "focus-in-event", G_CALLBACK(on_focus_in), this);
  g_signal_connect(window_, "focus-out-event", G_CALLBACK(on_focus_out), this);
  g_signal_connect(view_, "load-changed", G_CALLBACK(on_load_changed), this);
  g_signal_connect(view_, "load-failed", G_CALLBACK(on_load_failed), this);
  g_signal_connect(view_, "notify::uri", G_CALLBACK(on_uri_changed), this);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), this);
  g_signal_connect(view_, "create", G_CALLBACK(on_create), this);
}

// --- any-thread operations ----------------------------------------------------------

bool GtkWindowBackend::on_main(std::function<void(GtkWindowBackend&)> fn) {
  if (gone_.load()) return false;
  if (backend_.is_main_thread()) {
    if (destroyed_) return false;
    fn(*this);
    return true;
  }
  std::weak_ptr<GtkWindowBackend> weak = weak_from_this();
  return backend_.post([weak, fn = std::move(fn)] {
    auto self = weak.lock();
    if (self && !self->destroyed_) fn(*self);
  });
}

tl::expected<void, std::string> GtkWindowBackend::window_op(const char* what, void (*op)(GtkWindowBackend&)) {
  if (!on_main(op)) return tl::unexpected(fmt::format("cannot {} the window: {}", what, window_gone));
  return {};
}

template <typename T>
tl::expected<T, std::string> GtkWindowBackend::wait_for_loop(
    std::function<void(GtkWindowBackend&, std::function<void(tl::expected<T, std::string>)>)> start) {
  if (backend_.is_main_thread())
    return tl::unexpected(std::string("this operation waits for the event loop and cannot run on it"));
  auto promise = std::make_shared<std::promise<tl::expected<T, std::string>>>();
  auto future = promise->get_future();
  auto answered = std::make_shared<std::atomic<bool>>(false);
  auto started = std::make_shared<std::atomic<bool>>(false);
  auto answer = [promise, answered](tl::expected<T, std::string> result) {
    if (!answered->exchange(true)) promise->set_value(std::move(result));
  };
  if (!on_main([start, answer, started](GtkWindowBackend& self) {
        started->store(true);
        start(self, answer);
      }))
    return tl::unexpected(std::string(window_gone));
  // No time limit, but no hang either: the wait ends when the loop has stopped, or when
  // the window went away before the loop got to the queued operation (it is dropped then).
  while (future.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready) {
    if (backend_.loop_ended()) return tl::unexpected(std::string("the event loop has stopped"));
    if (gone_.load() && !started->load()) return tl::unexpected(std::string(window_gone));
  }
  return future.get();
}

tl::expected<url::Url, std::string> GtkWindowBackend::current_url() const {
  std::lock_guard lock(url_mutex_);
  if (gone_.load()) return tl::unexpected(std::string(window_gone));
  if (!committed_url_) return tl::unexpected(std::string("the web view shows no page yet"));
  return *committed_url_;
}

tl::expected<void, std::string> GtkWindowBackend::navigate(const url::Url& target) {
  std::string href = target.href();
  if (!on_main([href](GtkWindowBackend& self) { webkit_web_view_load_uri(self.view_, href.c_str()); }))
    return tl::unexpected(fmt::format("cannot navigate: {}", window_gone));
  return {};
}

tl::expected<void, std::string> GtkWindowBackend::clear_browsing_data() {
  using Result = tl::expected<bool, std::string>;
  auto done = wait_for_loop<bool>([](GtkWindowBackend& self, std::function<void(Result)> answer) {
    WebKitWebsiteDataManager* manager = webkit_web_view_get_website_data_manager(self.view_);
    auto* callback = new std::function<void(Result)>(std::move(answer));
    webkit_website_data_manager_clear(
        manager, WEBKIT_WEBSITE_DATA_ALL, 0, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          std::unique_ptr<std::function<void(Result)>> cb(static_cast<std::function<void(Result)>*>(data));
          GError* error = nullptr;
          if (webkit_website_data_manager_clear_finish(WEBKIT_WEBSITE_DATA_MANAGER(source), result, &error)) {
            (*cb)(true);
          } else {
            (*cb)(tl::unexpected(fmt::format("cannot clear the browsing data: {}", error ? error->message : "unknown")));
            g_clear_error(&error);
          }
        },
        callback);
  });
  if (!done) return tl::unexpected(done.error());
  return {};
}

tl::expected<std::vector<Cookie>, std::string> GtkWindowBackend::cookies_for(const url::Url& target) {
  using Result = tl::expected<std::vector<Cookie>, std::string>;
  std::string href = target.href();
  return wait_for_loop<std::vector<Cookie>>([href](GtkWindowBackend& self, std::function<void(Result)> answer) {
    WebKitWebsiteDataManager* manager = webkit_web_view_get_website_data_manager(self.view_);
    WebKitCookieManager* cookies = webkit_website_data_manager_get_cookie_manager(manager);
    auto* callback = new std::function<void(Result)>(std::move(answer));
    webkit_cookie_manager_get_cookies(
        cookies, href.c_str(), nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          std::unique_ptr<std::function<void(Result)>> cb(static_cast<std::function<void(Result)>*>(data));
          GError* error = nullptr;
          GList* list = webkit_cookie_manager_get_cookies_finish(WEBKIT_COOKIE_MANAGER(source), result, &error);
          if (error) {
            (*cb)(tl::unexpected(fmt::format("cannot read the cookies: {}", error->message)));
            g_clear_error(&error);
            return;
          }
          std::vector<Cookie> out;
          for (GList* l = list; l; l = l->next) out.push_back(to_cookie(static_cast<SoupCookie*>(l->data)));
          g_list_free_full(list, reinterpret_cast<GDestroyNotify>(soup_cookie_free));
          (*cb)(std::move(out));
        },
        callback);
  });
}

tl::expected<void, std::string> GtkWindowBackend::show() {
  return window_op("show", [](GtkWindowBackend& s) { gtk_widget_show(GTK_WIDGET(s.window_)); });
}

tl::expected<void, std::string> GtkWindowBackend::hide() {
  return window_op("hide", [](GtkWindowBackend& s) { gtk_widget_hide(GTK_WIDGET(s.window_)); });
}

tl::expected<void, std::string> GtkWindowBackend::unminimize() {
  return window_op("unminimize", [](GtkWindowBackend& s) { gtk_window_deiconify(s.window_); });
}

tl::expected<void, std::string> GtkWindowBackend::set_focus() {
  return window_op("focus", [](GtkWindowBackend& s) {
    guint32 time = gtk_get_current_event_time();
    GdkWindow* gdk_window = gtk_widget_get_window(GTK_WIDGET(s.window_));
    if (time == GDK_CURRENT_TIME && gdk_window && GDK_IS_X11_WINDOW(gdk_window))
      time = gdk_x11_get_server_time(gdk_window);
    gtk_window_present_with_time(s.window_, time);
    gtk_widget_grab_focus(GTK_WIDGET(s.view_));
  });
}

tl::expected<void, std::string> GtkWindowBackend::close() {
  return window_op("close", [](GtkWindowBackend& s) { gtk_window_close(s.window_); });
}

App GtkWindowBackend::app() const {
  auto core = core_.lock();
  if (!core) throw std::logic_error("the application of this window has ended");
  return App(core);
}

tl::expected<void, std::string> GtkWindowBackend::start_dragging() {
  if (!backend_.is_main_thread() || destroyed_) return tl::unexpected(std::string(window_gone));
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window_));
  GdkSeat* seat = gdk_display_get_default_seat(display);
  GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
  if (!pointer) return tl::unexpected(std::string("no pointer to drag with"));
  int x = 0, y = 0;
  gdk_device_get_position(pointer, nullptr, &x, &y);
  gtk_window_begin_move_drag(window_, 1, x, y, gtk_get_current_event_time());
  return {};
}

tl::expected<void, std::string> GtkWindowBackend::toggle_maximize() {
  if (!backend_.is_main_thread() || destroyed_) return tl::unexpected(std::string(window_gone));
  if (!plan_.resizable || !plan_.maximizable) return {};
  if (gtk_window_is_maximized(window_)) gtk_window_unmaximize(window_);
  else gtk_window_maximize(window_);
  return {};
}

void GtkWindowBackend::set_menu(const Menu& menu) {
  if (destroyed_) return;
  if (menu_bar_) gtk_widget_destroy(menu_bar_);
  menu_bar_ = build_menu_bar(menu, shared_from_this());
  gtk_box_pack_start(GTK_BOX(box_), menu_bar_, FALSE, FALSE, 0);
  gtk_widget_show_all(menu_bar_);
}

tl::expected<void, std::string> GtkWindowBackend::queue_channel_message(const std::string& token, std::uint32_t id,
                                                                       std::string json_text) {
  if (gone_.load()) return tl::unexpected(std::string(window_gone));
  bool post = false;
  {
    std::lock_guard lock(channel_mutex_);
    channel_queue_.push_back(ChannelMessage{token, id, std::move(json_text)});
    post = !std::exchange(channel_flush_posted_, true);
  }
  if (post) {
    std::weak_ptr<GtkWindowBackend> weak = weak_from_this();
    if (!backend_.post([weak] {
          if (auto self = weak.lock()) self->flush_channel_messages();
        }))
      return tl::unexpected(std::string("the event loop has stopped"));
  }
  return {};
}

void GtkWindowBackend::flush_channel_messages() {
  std::deque<ChannelMessage> batch;
  {
    std::lock_guard lock(channel_mutex_);
    batch.swap(channel_queue_);
    channel_flush_posted_ = false;
  }
  if (destroyed_) return;
  const std::string world(bridge_world_name());
  for (const auto& m : batch) {
    std::string script = channel_delivery_script(m.token, m.id, m.json_text);
    webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()), world.c_str(),
                                        nullptr, nullptr, nullptr, nullptr);
  }
}

// --- events -------------------------------------------------------------------------

void GtkWindowBackend::emit(WindowEvent& event) {
  auto core = core_.lock();
  if (!core) return;
  core->emit_window_event(Window(shared_from_this()), event);
}

gboolean GtkWindowBackend::on_delete(GtkWidget*, GdkEvent*, gpointer p) {
  auto* self = static_cast<GtkWindowBackend*>(p);
  auto keep = self->shared_from_this();
  WindowEvent event(WindowEventKind::close_requested);
  self->emit(event);
  return event.close_prevented() ? TRUE : FALSE;
}

void GtkWindowBackend::on_destroy(GtkWidget*, gpointer p) { static_cast<GtkWindowBackend*>(p)->on_destroyed(); }

void GtkWindowBackend::on_destroyed() {
  if (destroyed_) return;
  auto keep = shared_from_this();
  destroyed_ = true;
  {
    std::lock_guard lock(url_mutex_);
    gone_ = true;
  }
  WindowEvent event(WindowEventKind::destroyed);
  emit(event);
  if (auto core = core_.lock()) core->unregister_window(plan_.label);
  window_ = nullptr;
  view_ = nullptr;
  box_ = nullptr;
  menu_bar_ = nullptr;
}

gboolean GtkWindowBackend::on_configure(GtkWidget*, GdkEventConfigure*, gpointer p) {
  auto* self = static_cast<GtkWindowBackend*>(p);
  int width = 0, height = 0;
  gtk_window_get_size(self->window_, &width, &height);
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
  if (load_event == WEBKIT_LOAD_STARTED) {
    self->hook_asked_ = false;
    return;
  }
  if (load_event != WEBKIT_LOAD_COMMITTED && load_event != WEBKIT_LOAD_FINISHED) return;
  const char* uri = webkit_web_view_get_uri(view);
  auto parsed = url::Url::parse(uri ? uri : "");
  if (parsed && load_event == WEBKIT_LOAD_COMMITTED) {
    std::lock_guard lock(self->url_mutex_);
    self->committed_url_ = *parsed;
  }
  if (!parsed || !self->plan_.on_page_load) return;
  auto keep = self->shared_from_this();
  self->plan_.on_page_load(Window(keep), *parsed,
                           load_event == WEBKIT_LOAD_COMMITTED ? PageLoadKind::started : PageLoadKind::finished);
}

void GtkWindowBackend::on_uri_changed(GObject*, GParamSpec*, gpointer p) {
  auto* self = static_cast<GtkWindowBackend*>(p);
  // Same-document changes (history.pushState, fragments) happen outside a load; during a
  // load the URI is the provisional one, and the commit records it.
  if (webkit_web_view_is_loading(self->view_)) return;
  const char* uri = webkit_web_view_get_uri(self->view_);
  if (auto parsed = url::Url::parse(uri ? uri : "")) {
    std::lock_guard lock(self->url_mutex_);
    self->committed_url_ = *parsed;
  }
}

bool GtkWindowBackend::ask_navigation_hook(const url::Url& target) {
  hook_asked_ = true;
  if (!plan_.on_navigation) return true;
  auto keep = shared_from_this();
  return plan_.on_navigation(target);
}

gboolean GtkWindowBackend::on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error, gpointer p) {
  auto* self = static_cast<GtkWindowBackend*>(p);
  // A main-frame https navigation that failed before any response still goes to the
  // navigation hook once (the hook may hand it to the system browser). A navigation
  // that was cancelled or refused has nothing to decide.
  if (self->hook_asked_ || !self->plan_.on_navigation || !error) return FALSE;
  if (error->domain == WEBKIT_POLICY_ERROR ||
      (error->domain == WEBKIT_NETWORK_ERROR && error->code == WEBKIT_NETWORK_ERROR_CANCELLED))
    return FALSE;
  auto parsed = url::Url::parse(uri ? uri : "");
  if (!parsed || parsed->scheme() != "https") return FALSE;
  // Refused: keep the page that was there instead of WebKit's error page.
  return self->ask_navigation_hook(*parsed) ? FALSE : TRUE;
}

gboolean GtkWindowBackend::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                            WebKitPolicyDecisionType type, gpointer p) {
  auto* self = static_cast<GtkWindowBackend*>(p);
  auto keep = self->shared_from_this();
  switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
      if (!self->plan_.on_navigation) return FALSE;
      WebKitNavigationAction* action =
          webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
      auto target = url::Url::parse(uri ? uri : "");
      if (!target) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
      }
      // WebKit does not say here which frame navigates. An https load is decided when
      // its response tells whether it is the main frame's; frame documents stay the page's.
      if (target->scheme() == "https") {
        self->hook_asked_ = false;
        return FALSE;
      }
      if (is_frame_document_scheme(target->scheme())) return FALSE;
      if (self->ask_navigation_hook(*target)) webkit_policy_decision_use(decision);
      else webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION: {
      // A target=_blank link: the hook sees it here, and refusing it here means the
      // create signal never follows, so each request reaches the hook once.
      WebKitNavigationAction* action =
          webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
      if (auto target = url::Url::parse(uri ? uri : ""); target && self->plan_.on_new_window)
        (void)self->plan_.on_new_window(*target, NewWindowFeatures{});
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_RESPONSE: {
      auto* response_decision = WEBKIT_RESPONSE_POLICY_DECISION(decision);
      if (!webkit_response_policy_decision_is_main_frame_main_resource(response_decision)) return FALSE;
      if (self->hook_asked_ || !self->plan_.on_navigation) return FALSE;
      const char* uri = webkit_uri_request_get_uri(webkit_response_policy_decision_get_request(response_decision));
      auto target = url::Url::parse(uri ? uri : "");
      if (!target || target->scheme() != "https") return FALSE;
      if (self->ask_navigation_hook(*target)) return FALSE;
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    default:
      return FALSE;
  }
}

GtkWidget* GtkWindowBackend::on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer p) {
  auto* self = static_cast<GtkWindowBackend*>(p);
  auto keep = self->shared_from_this();
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  auto target = url::Url::parse(uri ? uri : "");
  if (target && self->plan_.on_new_window) (void)self->plan_.on_new_window(*target, NewWindowFeatures{});
  return nullptr;  // no window is ever opened for a page
}

gboolean GtkWindowBackend::on_script_message(WebKitUserContentManager*, JSCValue* value,
                                             WebKitScriptMessageReply* reply, gpointer p) {
  auto* self = static_cast<GtkWindowBackend*>(p);
  if (self->destroyed_) return FALSE;
  auto keep = self->shared_from_this();
  auto core = self->core_.lock();
  if (!core) return FALSE;
  auto responder = std::make_unique<ReplyResponder>(self->backend_, reply, jsc_value_get_context(value));
  char* text = jsc_value_is_string(value) ? jsc_value_to_string(value) : nullptr;
  auto message = parse_bridge_message(text ? text : "");
  g_free(text);
  if (!message) {
    responder->respond(false, nlohmann::json(message.error()).dump());
    return TRUE;
  }
  auto source = std::make_shared<DocumentSource>(self->weak_from_this(), message->token);
  core->handle_page_call(std::move(message->command), std::move(message->args), std::move(message->frame_url),
                         message->top_frame, std::move(source), std::move(responder));
  return TRUE;
}

}  // namespace tovi::framework::gtk
