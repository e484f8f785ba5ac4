// A test program on the real framework and GTK backend: the program's own configuration,
// content security policy and command grants, but the probe's pages as the embedded
// assets, windows it is told to open, and a command handler that answers every call with
// the command's name. Pages report through console lines on standard output.
//
//   window_probe --main <app path or URL> [--other <app path or URL>] [--drops]
//     (--drops: the main window takes files dropped from other programs)
//   window_probe --print <asset path>     (writes the asset's body, for a test server)

#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "cloud_client/app_context.h"
#include "framework/app/builder.h"
#include "framework/bridge/page_call.h"
#include "framework/config/context.h"
#include "framework/gtk/make_backend.h"
#include "framework/window/window_builder.h"
#include "pages.h"
#include "support/asset_table.h"

namespace {

namespace fw = tovi::framework;

fw::EmbeddedAssets probe_assets() {
  std::vector<tovi::test::AssetText> texts;
  for (const auto& page : tovi::probe::pages) texts.push_back({page.path, page.content_type, page.body});
  try {
    return tovi::test::compressed_assets(texts);
  } catch (const std::runtime_error& e) {
    std::fprintf(stderr, "window_probe: %s\n", e.what());
    std::exit(2);
  }
}

fw::WebviewUrl target(const std::string& text) {
  if (auto absolute = tovi::url::Url::parse(text)) return fw::WebviewUrl::to(*absolute);
  return fw::WebviewUrl::app(text);
}

}  // namespace

int main(int argc, char** argv) {
  std::string main_page;
  std::string other_page;
  bool drops = false;
  for (int i = 1; i < argc; ++i) {
    std::string flag = argv[i];
    if (flag == "--drops") drops = true;
    else if (i + 1 == argc) break;
    else if (flag == "--main") main_page = argv[++i];
    else if (flag == "--other") other_page = argv[++i];
    else if (flag == "--print") {
      const std::string_view wanted = argv[++i];
      for (const auto& page : tovi::probe::pages)
        if (page.path == wanted) {
          std::fwrite(page.body.data(), 1, page.body.size(), stdout);
          return 0;
        }
      return 1;
    }
  }
  if (main_page.empty()) {
    std::fprintf(stderr, "usage: window_probe --main <page> [--other <page>] [--drops]\n");
    return 2;
  }

  fw::AppContext context = tovi::cloud_client::built_in_app_context();
  context.assets = probe_assets();

  fw::Builder builder;
  builder.invoke_handler([](fw::App&, fw::PageCall& call) {
    auto channel = call.optional_channel("onBody");
    if (channel && *channel) {
      // Numbered messages from another thread, then the answer.
      const int count = call.args().value("count", 0);
      std::thread([call = std::move(call), channel = **channel, count]() mutable {
        for (int i = 0; i < count; ++i) {
          nlohmann::ordered_json message;
          message["n"] = i;
          message["actor"] = "a";
          message["threadId"] = "t";
          message["runId"] = "r";
          message["id"] = "i";
          message["delta"] = "d";
          (void)channel.send(message);
        }
        call.resolve(nlohmann::json{{"sent", count}});
      }).detach();
      return true;
    }
    call.resolve(nlohmann::json{{"ran", call.command()}});
    return true;
  });
  builder.setup([main_page, other_page, drops](fw::App& app) -> fw::Result<void> {
    for (auto [label, page] : {std::pair{"main", main_page}, std::pair{"other", other_page}}) {
      if (page.empty()) continue;
      fw::WindowBuilder window(app, label, target(page));
      window.title(std::string("probe ") + label).inner_size(700, 500);
      window.plan().console_to_stdout = true;
      window.plan().drag_drop = drops && label == std::string_view("main");
      if (auto built = window.build(); !built) return tl::unexpected(built.error());
    }
    return {};
  });
  auto app = std::move(builder).build(fw::gtk::make_backend(), std::move(context));
  if (!app) {
    std::fprintf(stderr, "window_probe: %s\n", app.error().message.c_str());
    return 101;
  }
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  app->run();
}
