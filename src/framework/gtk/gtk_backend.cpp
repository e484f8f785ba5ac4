#include "framework/gtk/gtk_backend.h"

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <csignal>
#include <map>
#include <mutex>
#include <optional>

#include "framework/app/app_core.h"
#include "framework/gtk/make_backend.h"
#include "framework/gtk/message_dialog.h"
#include "framework/gtk/uri_opener.h"
#include "framework/gtk/instance_guard.h"
#include "framework/gtk/glib_ptr.h"
#include "framework/gtk/gobject_ptr.h"
#include "framework/gtk/gtk_window.h"

namespace tovi::framework::gtk {

// The jobs posted to the loop and not yet run. Each runs from its own idle source (so a
// job that runs a nested loop, a dialog, does not hold the others up); when the loop
// ends, those left are dropped, which tells whoever waits for them.
class PostedJobs {
 public:
  std::optional<std::uint64_t> add(std::function<void()> fn) {
    std::lock_guard lock(mutex_);
    // Refused under the same lock that end takes, so no job can slip in after the rest were
    // dropped.
    if (ended_) return std::nullopt;
    jobs_.emplace(next_, std::move(fn));
    // Tickets are never reused: two jobs get 0 and 1, and after 0 has run the next still gets 2.
    return next_++;
  }
  std::function<void()> take(std::uint64_t ticket) {
    std::lock_guard lock(mutex_);
    auto it = jobs_.find(ticket);
    if (it == jobs_.end()) return {};
    // The job leaves the map before it runs, so it runs without the lock and may post further
    // jobs.
    auto fn = std::move(it->second);
    jobs_.erase(it);
    return fn;
  }
  void end() {
    // Declared before the lock and so destroyed after its release: destructors of what the jobs
    // captured run without mutex_ held.
    std::map<std::uint64_t, std::function<void()>> dropped;  // destroyed outside the lock
    std::lock_guard lock(mutex_);
    ended_ = true;
    dropped.swap(jobs_);
  }

 private:
  std::mutex mutex_;
  std::map<std::uint64_t, std::function<void()>> jobs_;
  std::uint64_t next_ = 0;
  bool ended_ = false;
};

namespace {

struct Posted {
  std::shared_ptr<PostedJobs> jobs;
  std::uint64_t ticket;
};

gboolean run_posted(gpointer data) {
  auto& posted = *static_cast<Posted*>(data);
  if (auto fn = posted.jobs->take(posted.ticket)) fn();
  return G_SOURCE_REMOVE;
}

void set_default_icon(const AppContext& context) {
  if (!context.default_window_icon || context.default_window_icon->png.empty()) return;
  GObjectPtr<GdkPixbufLoader> loader(gdk_pixbuf_loader_new());
  const auto& png = context.default_window_icon->png;
  if (gdk_pixbuf_loader_write(loader.get(), png.data(), png.size(), nullptr) &&
      gdk_pixbuf_loader_close(loader.get(), nullptr)) {
    if (GdkPixbuf* icon = gdk_pixbuf_loader_get_pixbuf(loader.get())) gtk_window_set_default_icon(icon);
  } else {
    gdk_pixbuf_loader_close(loader.get(), nullptr);
  }
}

}  // namespace

std::unique_ptr<Backend> make_backend() { return std::make_unique<GtkBackend>(); }

GtkBackend::GtkBackend() : posted_(std::make_shared<PostedJobs>()) {}
GtkBackend::~GtkBackend() = default;

Result<void> GtkBackend::start(detail::AppCore& core) {
  // A peer that goes away must not end the process through a write.
  std::signal(SIGPIPE, SIG_IGN);
  main_thread_ = std::this_thread::get_id();
  core_ = core.weak_from_this();
  // The window's WM_CLASS and Wayland app id are the identifier, the name of the desktop
  // entry that `cmake --install` lays out, so the desktop ties the window to it.
  g_set_prgname(core.context().config.identifier.c_str());
  if (!gtk_init_check(nullptr, nullptr)) return fail(ErrorCode::failed, "cannot open the display");
  // GDK's own default is the program name with its first letter in upper case, which would not
  // match a lower-case identifier.
  gdk_set_program_class(core.context().config.identifier.c_str());
  g_set_application_name(core.context().config.product_name.c_str());
  set_default_icon(core.context());
  // Needs core_ from above; until here contexts_ is null, which is why create_window depends on a
  // successful start.
  contexts_ = std::make_unique<WebContexts>(core_);
  return {};
}

int GtkBackend::run_loop(std::function<void()> on_started) {
  // The setup runs as the loop's first event.
  post(std::move(on_started));
  running_ = true;
  gtk_main();
  running_ = false;
  // Set before end, so that post already refuses new work while the waiting jobs are dropped.
  ended_ = true;
  posted_->end();
  return exit_code_.load();
}

bool GtkBackend::quit(int code) {
  // Refused before run_loop and after it; false tells the caller that no loop will act on the
  // code.
  if (!running_.load() || ended_.load()) return false;
  exit_code_ = code;
  // gtk_main_quit has to run inside the loop, so it is posted even from the main thread; until the
  // loop ends, a later quit can replace the code.
  return post([] {
    if (gtk_main_level() > 0) gtk_main_quit();
  });
}

bool GtkBackend::post(std::function<void()> fn) {
  if (ended_.load()) return false;
  // The loop may end after the check above, so add decides under its lock. True means queued, not
  // run: end can still drop the job.
  auto ticket = posted_->add(std::move(fn));
  if (!ticket) return false;
  GSourcePtr source(g_idle_source_new());
  g_source_set_priority(source.get(), G_PRIORITY_DEFAULT);
  g_source_set_callback(source.get(), run_posted, hand_over<Posted>(Posted{posted_, *ticket}),
                        [](gpointer p) { take_back<Posted>(p); });
  g_source_attach(source.get(), g_main_context_default());
  return true;
}

bool GtkBackend::is_main_thread() const { return std::this_thread::get_id() == main_thread_; }

Result<std::shared_ptr<WindowBackend>> GtkBackend::create_window(WindowPlan plan) {
  auto core = core_.lock();
  if (!core) return fail(ErrorCode::failed, "the application has ended");
  std::filesystem::path folder;
  if (plan.data_directory) {
    folder = *plan.data_directory;
  } else {
    auto dir = core->default_webview_dir();
    if (!dir) return tl::unexpected(dir.error());
    folder = *dir;
  }
  auto context = contexts_->for_folder(folder);
  if (!context) return tl::unexpected(context.error());
  auto window = GtkWindowBackend::create(*this, std::move(plan), *context, menu_);
  if (!window) return tl::unexpected(window.error());
  return std::shared_ptr<WindowBackend>(std::move(*window));
}

Result<void> GtkBackend::set_app_menu(const Menu& menu) {
  // Kept even when no window exists yet: create_window passes it to those made later.
  menu_ = menu;
  auto core = core_.lock();
  if (!core) return {};
  for (auto& window : core->all_windows())
    if (auto* gtk_window = dynamic_cast<GtkWindowBackend*>(window.get())) gtk_window->set_menu(menu);
  return {};
}

Result<void> GtkBackend::add_tray_icon(TrayIconOptions options) {
  auto icon = TrayIcon::create(std::move(options));
  if (!icon) return tl::unexpected(icon.error());
  tray_icons_.push_back(std::move(*icon));
  return {};
}

Result<void> GtkBackend::open_uri(std::string_view uri) { return gtk::open_uri(uri); }

void GtkBackend::show_message_dialog(MessageDialogOptions options, DialogAnswer on_answer) {
  // Qualified, because the bare name would find this member instead of the namespace's function.
  gtk::show_message_dialog(std::move(options), std::move(on_answer));
}

Result<std::unique_ptr<InstanceGuard>> GtkBackend::acquire_single_instance(
    const std::filesystem::path& folder, std::string_view identifier, std::vector<std::string> args, std::string cwd,
    SecondInstanceCallback on_second_instance) {
  auto guard = SingleInstance::acquire(folder, identifier, std::move(args), std::move(cwd), std::move(on_second_instance));
  if (!guard) return tl::unexpected(guard.error());
  return std::make_unique<SingleInstance>(std::move(*guard));
}

}  // namespace tovi::framework::gtk
