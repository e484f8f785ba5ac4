#include "framework/opener.h"

#include "framework/app.h"
#include "framework/app_core.h"
#include "framework/backend.h"

namespace tovi::framework {

tl::expected<void, std::string> open_uri(const App& app, std::string_view uri) {
  return app.backend().open_uri(uri);
}

tl::expected<void, std::string> open_uri(std::string_view uri) {
  auto core = detail::AppCore::last_built();
  if (!core) return tl::unexpected(std::string("no application is running"));
  return core->backend().open_uri(uri);
}

}  // namespace tovi::framework
