#include "framework/gtk/uri_opener.h"

#include <fmt/format.h>
#include <gio/gio.h>

#include "framework/gtk/glib_ptr.h"

namespace tovi::framework::gtk {

Result<void> open_uri(std::string_view uri) {
  std::string text(uri);
  if (text.find('\0') != std::string::npos) return fail(ErrorCode::failed, "cannot open a URI holding a NUL byte");
  // Without a scheme GIO would take the text for a file name.
  if (!GText(g_uri_parse_scheme(text.c_str())))
    return fail(ErrorCode::failed, fmt::format("cannot open \"{}\": not an absolute URI", text));

  GErrorPtr error;
  if (!g_app_info_launch_default_for_uri(text.c_str(), nullptr, error.out()))
    return glib_failure(fmt::format("cannot open \"{}\"", text), error);
  return {};
}

}  // namespace tovi::framework::gtk
