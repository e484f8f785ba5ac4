#pragma once

#include <string>

namespace tovi::provider_oauth {

// 32 bytes from the system's cryptographic generator as unpadded base64url: 43
// characters. Attempt ids, PKCE verifiers and states, and the records' own tokens.
std::string random_token();

}  // namespace tovi::provider_oauth
