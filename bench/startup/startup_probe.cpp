// The program exactly as run() assembles it, plus one observer: when the main window's
// local page has finished loading it prints "LOADED", and with --idle it then idles two
// seconds, prints "IDLE" and stays until its standard input ends (the bench measures its
// processes meanwhile).

#include <cstdio>
#include <iostream>
#include <limits>
#include <string>
#include <thread>

#include "cloud_client/run.h"
#include "framework/app/app.h"
#include "framework/app/component.h"
#include "framework/gtk/make_backend.h"
#include "framework/window/window_builder.h"
#include "main/program.h"

namespace {

namespace fw = tovi::framework;

class LoadedObserver final : public fw::Component, public fw::WindowObserver {
 public:
  explicit LoadedObserver(bool idle) : idle_(idle) {}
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
      if (!idle_) {
        app.exit(0);
        return;
      }
      std::thread([app] {
        std::this_thread::sleep_for(std::chrono::seconds(2));
        std::printf("IDLE\n");
        std::fflush(stdout);
        std::cin.ignore(std::numeric_limits<std::streamsize>::max());
        app.exit(0);
      }).detach();
    };
  }

 private:
  bool idle_;
  bool done_ = false;
  std::optional<fw::App> app_;
};

}  // namespace

int main(int argc, char** argv) {
  const bool idle = argc > 1 && std::string(argv[1]) == "--idle";
  fw::Builder builder = tovi::cloud_client::assemble_app(tovi::main::shell_parts());
  builder.component(std::make_unique<LoadedObserver>(idle));
  fw::AppContext context = tovi::cloud_client::build_context_on_its_thread();
  auto app = std::move(builder).build(fw::gtk::make_backend(), std::move(context));
  if (!app) {
    std::fprintf(stderr, "startup_probe: %s\n", app.error().message.c_str());
    return 101;
  }
  app->run();
}
