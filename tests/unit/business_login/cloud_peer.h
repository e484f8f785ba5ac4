#pragma once

// The scripted HTTPS peer standing in for the cloud in the business login's tests, with a
// client factory that reaches it and the header lookup of a recorded request.

#include <gtest/gtest.h>
#include <tovi/build_config.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include "business_login/login_watcher.h"
#include "unit/net/https_standin.h"

namespace tovi::test {

class CloudPeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) ::unsetenv(name);
    pki_ = test_pki({cloud_host_});
    ASSERT_TRUE(pki_);
    server_ = HttpsStandin::start(*pki_);
    ASSERT_TRUE(server_);
  }

  business_login::ClientFactory factory() const {
    auto options = server_->client_options(cloud_host_, std::chrono::seconds(5), std::chrono::seconds(5));
    return [options]() -> framework::Result<net::BlockingClient> {
      auto client = net::BlockingClient::create(options);
      if (!client) return framework::fail(framework::ErrorCode::failed, client.error().render());
      return std::move(*client);
    };
  }

  static std::optional<std::string> header(const nlohmann::json& request, const std::string& name) {
    for (const auto& pair : request["headers"])
      if (pair[0].get<std::string>() == name) return pair[1].get<std::string>();
    return std::nullopt;
  }

  const std::string cloud_host_{build::cloud_host};
  const TestPki* pki_ = nullptr;
  std::unique_ptr<HttpsStandin> server_;
};

}  // namespace tovi::test
