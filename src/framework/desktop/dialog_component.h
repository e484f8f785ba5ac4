#pragma once

// The native-dialog component, which an application registers before it shows message
// dialogs (framework/desktop/dialog.h). It takes no settings and holds nothing.

#include <memory>

#include "framework/app/component.h"

namespace tovi::framework {

std::unique_ptr<Component> dialog_component();

}  // namespace tovi::framework
