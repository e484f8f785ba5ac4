#include "framework/desktop/opener.h"

#include "framework/app/app.h"
#include "framework/app/app_core.h"
#include "framework/app/backend.h"

namespace tovi::framework {

Result<void> open_uri(const App& app, std::string_view uri) {
  return app.backend().open_uri(uri);
}

Result<void> open_uri(std::string_view uri) {
  auto core = detail::AppCore::last_built();
  if (!core) return fail(ErrorCode::failed, "no application is running");
  return core->backend().open_uri(uri);
}

}  // namespace tovi::framework
