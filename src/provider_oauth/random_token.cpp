/*
 * Encodes 32 random bytes in an alphabet that needs no escaping in a URL.
 */
#include "provider_oauth/random_token.h"

#include "crypto/base64.h"
#include "crypto/random.h"

namespace tovi::provider_oauth {

std::string random_token() {
  auto bytes = crypto::random_array<32>();
  return crypto::base64url_encode(bytes);
}

}  // namespace tovi::provider_oauth
