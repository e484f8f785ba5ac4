#pragma once

// One model key as the page hands it to store_model_keys, read from its JSON value. No I/O.

#include <nlohmann/json.hpp>

#include <string>

#include "framework/error.h"

namespace tovi::cloud_model {

struct ModelKeyInput {
  std::string version;
  std::string provider;
  std::string base_url;
  std::string api_key;
};

// An object with the string members version, provider, baseUrl and apiKey (others
// ignored), or an array of exactly those four strings in that order. The error names the
// record "struct ModelKeyInput".
framework::Result<ModelKeyInput> read_model_key_input(const nlohmann::json& value);

}  // namespace tovi::cloud_model
