// A test program on the real framework and GTK backend: the program's own configuration,
// content security policy and command grants, but the probe's pages as the embedded
// assets, windows it is told to open, and a command handler that answers every call with
// the command's name. Pages report through console lines on standard output.
//
//   window_probe --main <app path or URL> [--other <app path or URL>] [--drops]
//     (--drops: the main window takes files dropped from other programs)
//   window_probe --print <asset path>     (writes the asset's body, for a test server)

#include <brotli/encode.h>

#include <cstdio>
#include <cstring>
#include <deque>
#include <string>
#include <thread>
#include <vector>

#include "cloud_client/app_context.h"
#include "framework/builder.h"
#include "framework/context.h"
#include "framework/gtk/backend.h"
#include "framework/invoke.h"
#include "framework/window_builder.h"
#include "pages.h"

namespace {

namespace fw = tovi::framework;

// Storage for the compressed bodies the asset table points into.
std::deque<std::vector<std::uint8_t>> compressed;

fw::EmbeddedAssets probe_assets() {
  std::vector<fw::EmbeddedAsset> table;
  for (const auto& page : tovi::probe::pages) {
    std::vector<std::uint8_t> out(BrotliEncoderMaxCompressedSize(page.body.size()) + 16);
    std::size_t size = out.size();
    if (!BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, page.body.size(),
                               reinterpret_cast<const std::uint8_t*>(page.body.data()), &size, out.data())) {
      std::fprintf(stderr, "window_probe: cannot compress %s\n", std::string(page.path).c_str());
      std::exit(2);
    }
    out.resize(size);
    compressed.push_back(std::move(out));
    table.push_back(fw::EmbeddedAsset{page.path, page.content_type, compressed.back(), page.body.size()});
  }
  return fw::EmbeddedAssets(std::move(table));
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
  builder.invoke_handler([](fw::App&, fw::Invoke& invoke) {
    auto channel = invoke.optional_channel("onBody");
    if (channel && *channel) {
      // Numbered messages from another thread, then the answer.
      const int count = invoke.args().value("count", 0);
      std::thread([call = std::move(invoke), channel = **channel, count]() mutable {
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
    invoke.resolve(nlohmann::json{{"ran", invoke.command()}});
    return true;
  });
  builder.setup([main_page, other_page, drops](fw::App& app) -> tl::expected<void, std::string> {
    for (auto [label, page] : {std::pair{"main", main_page}, std::pair{"other", other_page}}) {
      if (page.empty()) continue;
      fw::WindowBuilder window(app, label, target(page));
      window.title(std::string("probe ") + label).inner_size(700, 500);
      window.plan().console_to_stdout = true;
      window.plan().drag_drop = drops && label == std::string_view("main");
      if (auto built = window.build(); !built) return tl::unexpected(built.error().message);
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
