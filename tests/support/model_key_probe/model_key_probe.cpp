// model_key_probe APP_DATA_DIR CLOUD_BASE ACTOR VERSION REQUEST_JSON
// Prints {"filled": bool, "request": <the request after fill_local_key>} on one line.

#include <cstdio>
#include <iostream>

#include <nlohmann/json.hpp>

#include "cloud_model/model_keys.h"

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: model_key_probe APP_DATA_DIR CLOUD_BASE ACTOR VERSION REQUEST_JSON\n");
    return 2;
  }
  auto base = tovi::url::Url::parse(argv[2]);
  auto request = nlohmann::json::parse(argv[5], nullptr, false);
  if (!base || request.is_discarded()) {
    std::fprintf(stderr, "model_key_probe: bad cloud base or request\n");
    return 2;
  }
  bool filled = tovi::cloud_model::fill_local_key(argv[1], *base, argv[3], argv[4], request);
  std::cout << nlohmann::json{{"filled", filled}, {"request", request}}.dump() << std::endl;
  return 0;
}
