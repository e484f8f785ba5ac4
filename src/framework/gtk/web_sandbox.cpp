/*
 * Finds out whether bubblewrap can build a sandbox here by running a harmless command inside one.
 * The trial is started without waiting, so it can run while the program does other work; the first
 * call for the result waits for it to end, and later calls return the stored answer. A separate
 * dialog tells the user when the answer is no.
 */
#include "framework/gtk/web_sandbox.h"

#include <fmt/format.h>
#include <gtk/gtk.h>

#include <filesystem>
#include <vector>

#include "framework/gtk/glib_ptr.h"

namespace tovi::framework::gtk {

namespace {

// The paths WebKit's launcher was built with (Debian's WebKitGTK): it never looks them up.
constexpr const char* bubblewrap = "/usr/bin/bwrap";
constexpr const char* bus_proxy = "/usr/bin/xdg-dbus-proxy";

// The folder of the session bus socket, which WebKit mounts into the proxy's sandbox.
std::optional<std::string> session_bus_folder() {
  // For "unix:path=/run/user/1000/bus,guid=ab" the path starts at 10 and the comma is at 28, so 18
  // characters are kept and the folder is /run/user/1000. An address without a path, such as an
  // abstract socket, gives nothing.
  const char* address = g_getenv("DBUS_SESSION_BUS_ADDRESS");
  if (!address) return std::nullopt;
  const std::string_view text(address);
  if (!text.starts_with("unix:")) return std::nullopt;
  const auto at = text.find("path=");
  if (at == std::string_view::npos) return std::nullopt;
  const auto path = text.substr(at + 5, text.find_first_of(",;", at) - (at + 5));
  const auto folder = std::filesystem::path(path).parent_path();
  if (folder.empty()) return std::nullopt;
  return folder.string();
}

// WebKit's launch in small: bubblewrap with every namespace it can make, around the bus proxy.
std::vector<std::string> trial_command() {
  // bubblewrap applies mounts in order: the read-only root comes first, so that /dev, /proc and
  // the bus folder land on top of it.
  std::vector<std::string> argv{bubblewrap, "--unshare-all", "--die-with-parent", "--ro-bind", "/", "/",
                                "--dev",    "/dev",          "--proc",            "/proc"};
  if (auto folder = session_bus_folder()) argv.insert(argv.end(), {"--ro-bind", *folder, *folder});
  // The proxy only prints its version and exits, so success means that the sandbox was made and a
  // program ran in it.
  argv.insert(argv.end(), {"--", bus_proxy, "--version"});
  return argv;
}

// bubblewrap's own words: the last line it wrote.
std::string last_line(const char* text) {
  std::string_view rest(text ? text : "");
  while (!rest.empty() && (rest.back() == '\n' || rest.back() == '\r')) rest.remove_suffix(1);
  const auto newline = rest.find_last_of('\n');
  return std::string(newline == std::string_view::npos ? rest : rest.substr(newline + 1));
}

}  // namespace

WebSandboxProbe WebSandboxProbe::start() {
  WebSandboxProbe probe;
  const auto command = trial_command();
  std::vector<const char*> argv;
  // These pointers borrow from command, which must stay alive until the spawn below.
  for (const auto& arg : command) argv.push_back(arg.c_str());
  argv.push_back(nullptr);
  GErrorPtr error;
  probe.process_ = GObjectPtr<GSubprocess>(g_subprocess_newv(
      argv.data(), GSubprocessFlags(G_SUBPROCESS_FLAGS_STDOUT_SILENCE | G_SUBPROCESS_FLAGS_STDERR_PIPE), error.out()));
  // A failed spawn is stored as the result at once, so result() never reaches the null process.
  if (!probe.process_) probe.result_ = glib_failure(fmt::format("cannot run {}", bubblewrap), error);
  return probe;
}

Result<void> WebSandboxProbe::result() {
  if (result_) return *result_;
  GErrorPtr error;
  char* written = nullptr;
  // Blocks until the process ends. True only means that the exchange worked; the exit status is
  // checked separately below.
  const bool finished =
      g_subprocess_communicate_utf8(process_.get(), nullptr, nullptr, nullptr, &written, error.out());
  const GText text(written);
  if (!finished) {
    result_ = glib_failure(fmt::format("{} did not finish", bubblewrap), error);
  } else if (!g_subprocess_get_successful(process_.get())) {
    std::string reason = last_line(text.get());
    if (reason.empty())
      reason = g_subprocess_get_if_exited(process_.get())
                   ? fmt::format("{} exited with status {}", bubblewrap, g_subprocess_get_exit_status(process_.get()))
                   : fmt::format("{} ended by signal {}", bubblewrap, g_subprocess_get_term_sig(process_.get()));
    result_ = fail(ErrorCode::failed, std::move(reason));
  } else {
    result_ = Result<void>{};
  }
  // The stored result answers from now on, so the process is no longer needed.
  process_.reset();
  return *result_;
}

void tell_web_sandbox_unavailable(std::string_view product_name, std::string_view reason) {
  // Without a display no dialog can be shown.
  if (gdk_display_get_default() == nullptr) return;
  const std::string name(product_name);
  GtkWidget* dialog = gtk_message_dialog_new(nullptr, GtkDialogFlags(0), GTK_MESSAGE_ERROR, GTK_BUTTONS_CLOSE,
                                             "%s cannot start", name.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), name.c_str());
  const std::string details = fmt::format(
      "This system does not let WebKit's sandbox (bubblewrap) isolate web pages, and {} does not show them "
      "without it.\n\n{}",
      name, reason);
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", details.c_str());
  // Runs a nested main loop until the dialog closes, so other callbacks can run meanwhile;
  // for_folder sets its told flag before calling, which keeps a second dialog from opening.
  gtk_dialog_run(GTK_DIALOG(dialog));
  gtk_widget_destroy(dialog);
}

}  // namespace tovi::framework::gtk
