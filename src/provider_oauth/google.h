#pragma once

// Google sign-in for native applications: authorization code with PKCE S256 (RFC 7636)
// and the browser's redirect to a loopback listener of this program (RFC 8252).

#include <string>
#include <string_view>

#include "framework/error.h"
#include "provider_oauth/attempt.h"
#include "provider_oauth/endpoints.h"

namespace tovi::provider_oauth {

inline constexpr std::string_view google_scope =
    "https://www.googleapis.com/auth/cloud-platform https://www.googleapis.com/auth/generative-language.retriever";

// The three replies to the browser, byte for byte (72, 91 and 103 bytes).
inline constexpr std::string_view invalid_callback_reply =
    "HTTP/1.1 400 Bad Request\r\nConnection: close\r\n\r\nInvalid sign-in callback.";
inline constexpr std::string_view not_approved_reply =
    "HTTP/1.1 400 Bad Request\r\nConnection: close\r\n\r\nSign-in was not approved. Return to vuvavoz.";
inline constexpr std::string_view code_received_reply =
    "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nConnection: close\r\n\r\nReturn to vuvavoz to finish signing in.";

framework::Result<FlowStart> google_start(const ProviderEndpoints& endpoints);
framework::Result<ProviderOutcome> google_finish(const ProviderAttempt& attempt, GoogleLoopback loopback,
                                                 const ProviderEndpoints& endpoints);

// base64url(SHA-256(verifier)), unpadded.
std::string code_challenge(std::string_view verifier);

}  // namespace tovi::provider_oauth
