#pragma once

// Where the provider flows send their requests: the built-in hosts and client ids of
// this build. Tests hand the flows their own (a local peer behind connect-to entries).

#include <string>

#include "net/blocking_client.h"

namespace tovi::provider_oauth {

struct ProviderEndpoints {
  std::string xai_auth_origin;   // https origin, no trailing '/'
  std::string xai_account_host;  // the only host of an xAI sign-in URL
  std::string xai_client_id;
  std::string unbiased_platform_origin;
  std::string unbiased_client_id;
  std::string google_auth_endpoint;
  std::string google_token_endpoint;
  // Trust and connect-to settings every provider client starts from; the time-outs,
  // the body bound and the scheme rule are the flows' own.
  net::ClientOptions client;
};

// The values from cmake/Settings.cmake.
const ProviderEndpoints& built_in_endpoints();

}  // namespace tovi::provider_oauth
