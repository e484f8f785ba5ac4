// The program exactly as run() assembles it, plus one observer: when the main window's
// local page has finished loading it prints "LOADED", and with --rss it then idles two
// seconds and prints the process's resident memory ("RSS <kB>") before quitting.

#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

#include "cloud_client/run.h"
#include "framework/app.h"
#include "framework/component.h"
#include "framework/gtk/backend.h"
#include "framework/window_builder.h"
#include "main/program.h"

namespace {

namespace fw = tovi::framework;

long resident_kb() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

class LoadedObserver final : public fw::Component, public fw::WindowObserver {
 public:
  explicit LoadedObserver(bool rss) : rss_(rss) {}
  std::string_view name() const override { return "startup-probe"; }
  fw::Result<void> initialize(fw::App& app) override {
    app_.emplace(app);
    return {};
  }
  void prepare_window(fw::WindowPlan& plan) override {
    if (plan.label != "main") return;
    auto inner = plan.on_page_load;
    plan.on_page_load = [this, inner](const fw::Window& w, const tovi::url::Url& u, fw::PageLoadKind kind) {
      if (inner) inner(w, u, kind);
      if (kind != fw::PageLoadKind::finished || u.scheme() != "tovi" || done_) return;
      done_ = true;
      std::printf("LOADED\n");
      std::fflush(stdout);
      fw::App app = *app_;
      if (!rss_) {
        app.exit(0);
        return;
      }
      std::thread([app] {
        std::this_thread::sleep_for(std::chrono::seconds(2));
        std::printf("RSS %ld\n", resident_kb());
        std::fflush(stdout);
        app.exit(0);
      }).detach();
    };
  }

 private:
  bool rss_;
  bool done_ = false;
  std::optional<fw::App> app_;
};

}  // namespace

int main(int argc, char** argv) {
  const bool rss = argc > 1 && std::string(argv[1]) == "--rss";
  fw::Builder builder = tovi::cloud_client::assemble_app(tovi::program::shell_parts());
  builder.component(std::make_unique<LoadedObserver>(rss));
  fw::AppContext context = tovi::cloud_client::build_context_on_its_thread();
  auto app = std::move(builder).build(fw::gtk::make_backend(), std::move(context));
  if (!app) {
    std::fprintf(stderr, "startup_probe: %s\n", app.error().message.c_str());
    return 101;
  }
  app->run();
}
