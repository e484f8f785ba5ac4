/*
 * Reads one JSON value into four strings through a single table of names and targets, used by
 * position for an array and by name for an object, and stops at the first mismatch.
 */
#include "cloud_model/model_key_input.h"

#include <array>
#include <utility>

#include <fmt/format.h>

namespace tovi::cloud_model {

using framework::ErrorCode;
using framework::fail;

namespace {

// Signed and unsigned integers are separate types in the library and share the default branch, so
// 5 and -5 both read "integer".
std::string kind_of(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::null: return "null";
    case nlohmann::json::value_t::boolean: return "boolean";
    case nlohmann::json::value_t::string: return "string";
    case nlohmann::json::value_t::array: return "sequence";
    case nlohmann::json::value_t::object: return "map";
    case nlohmann::json::value_t::number_float: return "floating point";
    default: return "integer";
  }
}

}  // namespace

framework::Result<ModelKeyInput> read_model_key_input(const nlohmann::json& value) {
  ModelKeyInput key;
  // The pointers aim into the local `key`, and the order of the rows is also the element order of
  // the array form.
  const std::array<std::pair<const char*, std::string*>, 4> fields{
      {{"version", &key.version}, {"provider", &key.provider}, {"baseUrl", &key.base_url}, {"apiKey", &key.api_key}}};
  if (value.is_array()) {
    // Checked before the loop because indexing a const array past its end is undefined.
    if (value.size() != fields.size())
      return fail(ErrorCode::failed,
                  fmt::format("invalid length {}, expected struct ModelKeyInput with 4 elements", value.size()));
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (!value[i].is_string())
        return fail(ErrorCode::failed, fmt::format("invalid type: {}, expected a string", kind_of(value[i])));
      *fields[i].second = value[i].get<std::string>();
    }
    return key;
  }
  if (!value.is_object())
    return fail(ErrorCode::failed, fmt::format("invalid type: {}, expected struct ModelKeyInput", kind_of(value)));
  for (const auto& [name, field] : fields) {
    auto it = value.find(name);
    if (it == value.end()) return fail(ErrorCode::failed, fmt::format("missing field `{}`", name));
    // A member that is present but null ends here as "invalid type: null", not as a missing field.
    if (!it->is_string())
      return fail(ErrorCode::failed, fmt::format("invalid type: {}, expected a string", kind_of(*it)));
    *field = it->get<std::string>();
  }
  return key;
}

}  // namespace tovi::cloud_model
