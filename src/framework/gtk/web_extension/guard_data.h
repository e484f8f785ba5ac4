#pragma once

// The navigation guard's data on its way from the UI process to a web process, as the
// GVariant the extension is started with: the private scheme and each guarded page's
// rule, by page id. Written in the UI process, read in the extension.

#include <glib.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "framework/window/navigation_rule.h"

namespace tovi::framework::gtk::extension {

struct GuardData {
  std::string scheme;
  std::map<std::uint64_t, NavigationRule> rules;
};

// A floating reference.
GVariant* encode_guard_data(const GuardData& data);
// Nothing for a value of another form.
std::optional<GuardData> decode_guard_data(GVariant* value);

}  // namespace tovi::framework::gtk::extension
