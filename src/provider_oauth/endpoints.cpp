/*
 * Copies the host names and client ids set at build time into one ProviderEndpoints value, filled
 * on the first call and handed out by reference from then on, with its client options left at
 * their defaults.
 */
#include "provider_oauth/endpoints.h"

#include "tovi/build_config.h"

namespace tovi::provider_oauth {

const ProviderEndpoints& built_in_endpoints() {
  static const ProviderEndpoints endpoints{
      .xai_auth_origin = std::string(build::xai_auth_origin),
      .xai_account_host = std::string(build::xai_account_host),
      .xai_client_id = std::string(build::xai_client_id),
      .unbiased_platform_origin = std::string(build::unbiased_platform_origin),
      .unbiased_client_id = std::string(build::unbiased_client_id),
      .google_auth_endpoint = std::string(build::google_auth_endpoint),
      .google_token_endpoint = std::string(build::google_token_endpoint),
      .client = {},
  };
  return endpoints;
}

}  // namespace tovi::provider_oauth
