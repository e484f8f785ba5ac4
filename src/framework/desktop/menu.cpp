#include "framework/desktop/menu.h"

#include "framework/app/app.h"
#include "framework/config/context.h"

namespace tovi::framework {

Result<Menu> default_app_menu(const App& app) {
  using P = PredefinedItem;
  Menu menu;
  menu.about = AboutInfo{app.config().product_name, app.config().version};
  menu.submenus = {
      {"File", {P::close_window, P::separator, P::quit}},
      {"Edit", {P::undo, P::redo, P::separator, P::cut, P::copy, P::paste, P::separator, P::select_all}},
      {"Window", {P::minimize, P::maximize, P::separator, P::close_window}},
      {"Help", {P::about}},
  };
  return menu;
}

}  // namespace tovi::framework
