// cookie_probe <page URL> <query URL>...
//
// A window "main" of the real framework on the GTK backend (the program's own context,
// the framework's default web-view data in the user's folders) opens the page. When the
// page has finished loading, a thread of its own prints one JSON line per query URL:
//   {"url": ..., "session": "name=value" or null, "store": [{name, value, domain, path, secure}, ...]}
// where "store" is the web view's own answer for that URL, so a test can tell a cookie the
// session reader passed over from one the store never had. Also:
//   {"main_thread": ...}  the read made on the event-loop thread, which must give nothing at once
//   {"after_close": ...}  the read once the window is closed, which must give nothing, not hang
// Then it exits 0; a page that loads as another URL ends it with 3.

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "cloud_client/app_context.h"
#include "cloud_client/session_cookie.h"
#include "framework/app/builder.h"
#include "framework/config/context.h"
#include "framework/gtk/make_backend.h"
#include "framework/window/window_builder.h"

namespace {

namespace fw = tovi::framework;
namespace cc = tovi::cloud_client;
using tovi::url::Url;

void print(const nlohmann::json& line) {
  std::string text = line.dump() + "\n";
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

nlohmann::json session_json(const std::optional<std::string>& session) {
  return session ? nlohmann::json(*session) : nlohmann::json(nullptr);
}

nlohmann::json store_json(const fw::Window& window, const Url& target) {
  auto cookies = window.cookies_for(target);
  if (!cookies) return nlohmann::json{{"error", cookies.error().message}};
  nlohmann::json out = nlohmann::json::array();
  for (const auto& c : *cookies) {
    out.push_back({{"name", c.name},
                   {"value", c.value},
                   {"domain", c.domain ? nlohmann::json(*c.domain) : nlohmann::json(nullptr)},
                   {"path", c.path ? nlohmann::json(*c.path) : nlohmann::json(nullptr)},
                   {"secure", c.secure ? nlohmann::json(*c.secure) : nlohmann::json(nullptr)}});
  }
  return out;
}

// Off the event loop, as the session's real readers are.
void read_all(fw::App app, fw::Window window, std::vector<Url> queries) {
  for (const Url& target : queries) {
    print({{"url", target.href()},
           {"session", session_json(cc::read_session_cookie(window, target))},
           {"store", store_json(window, target)}});
  }
  (void)window.close();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (app.get_window("main") && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  print({{"after_close", session_json(cc::read_session_cookie(window, queries.front()))}});
  app.exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: cookie_probe <page URL> <query URL>...\n");
    return 2;
  }
  auto page = Url::parse(argv[1]);
  std::vector<Url> queries;
  for (int i = 2; i < argc; ++i) {
    auto query = Url::parse(argv[i]);
    if (!query || !page) {
      std::fprintf(stderr, "cookie_probe: not a URL: %s\n", !page ? argv[1] : argv[i]);
      return 2;
    }
    queries.push_back(*query);
  }

  fw::AppContext context = cc::built_in_app_context();
  fw::Builder builder;
  builder.setup([page = *page, queries](fw::App& app) -> fw::Result<void> {
    auto done = std::make_shared<std::atomic<bool>>(false);
    fw::App handle = app;
    fw::WindowBuilder window(app, "main", fw::WebviewUrl::to(page));
    window.title("cookie probe").inner_size(600, 400);
    window.on_page_load([handle, page, queries, done](const fw::Window& w, const Url& url, fw::PageLoadKind kind) {
      if (kind != fw::PageLoadKind::finished || done->exchange(true)) return;
      if (url.href() != page.href()) {
        print({{"error", "the page loaded as " + url.href()}});
        handle.exit(3);
        return;
      }
      print({{"main_thread", session_json(cc::read_session_cookie(w, url))}});
      std::thread(read_all, handle, w, queries).detach();
    });
    if (auto built = window.build(); !built) return tl::unexpected(built.error());
    return {};
  });
  auto app = std::move(builder).build(fw::gtk::make_backend(), std::move(context));
  if (!app) {
    std::fprintf(stderr, "cookie_probe: %s\n", app.error().message.c_str());
    return 101;
  }
  app->run();
}
