#include "framework/desktop/dialog_component.h"

namespace tovi::framework {

namespace {

class DialogComponent final : public Component {
 public:
  std::string_view name() const override { return "dialog"; }
  Result<void> initialize(App&) override { return {}; }
};

}  // namespace

std::unique_ptr<Component> dialog_component() { return std::make_unique<DialogComponent>(); }

}  // namespace tovi::framework
