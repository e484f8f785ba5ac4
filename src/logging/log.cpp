#include "logging/log.h"

namespace tovi::logging {

void log(std::string_view, Level, std::string_view) {}

}  // namespace tovi::logging
