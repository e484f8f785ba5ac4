// A model key as the page hands it, on any JSON text: a key that reads is the same key in
// both of its forms (the array of four strings and the object of four members), and a
// refusal says what was wrong.

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "cloud_model/model_key_input.h"
#include "framework/config/outside_json.h"

namespace {

using tovi::cloud_model::ModelKeyInput;

void require(bool holds) {
  if (!holds) std::abort();
}

bool same(const ModelKeyInput& a, const ModelKeyInput& b) {
  return a.version == b.version && a.provider == b.provider && a.base_url == b.base_url && a.api_key == b.api_key;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto value = tovi::framework::parse_outside_json(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!value) return 0;
  auto key = tovi::cloud_model::read_model_key_input(*value);
  if (!key) {
    const std::string& reason = key.error().message;
    require(reason.find("struct ModelKeyInput") != std::string::npos || reason.starts_with("missing field `") ||
            reason.ends_with("expected a string"));
    return 0;
  }
  const nlohmann::json array = {key->version, key->provider, key->base_url, key->api_key};
  const nlohmann::json object = {
      {"apiKey", key->api_key}, {"baseUrl", key->base_url}, {"provider", key->provider}, {"version", key->version}};
  for (const nlohmann::json* form : {&array, &object}) {
    auto again = tovi::cloud_model::read_model_key_input(*form);
    require(again && same(*again, *key));
  }
  return 0;
}
