#pragma once

// The credential a sign-in hands to the page: the provider's tokens with their expiry,
// and two fresh random tokens of its own.

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "framework/error.h"

namespace tovi::provider_oauth {

struct ProviderTokenRecord {
  std::uint8_t version = 1;
  std::string session_id;
  std::string provider;
  std::string client_id;
  std::optional<std::string> client_secret;
  std::string access_token;
  std::string refresh_token;
  std::uint64_t expires_at = 0;  // Unix time in milliseconds
  std::string scope;
  std::optional<std::string> quota_project;
  std::string proxy_token;
};

// The record's JSON object, members in the page's order; absent optional members are
// left out.
nlohmann::ordered_json to_json(const ProviderTokenRecord& record);

struct TokenRecordInput {
  std::string provider;
  std::string client_id;
  std::optional<std::string> client_secret;
  std::optional<std::string> quota_project;
  std::string requested_scope;
};

// The record made from a token reply. Without a usable expires_in, "xai" tokens last an
// hour; other providers fail.
framework::Result<ProviderTokenRecord> build_token_record(const TokenRecordInput& input, const nlohmann::json& reply);
// The same with the system clock's reading given.
framework::Result<ProviderTokenRecord> build_token_record(const TokenRecordInput& input, const nlohmann::json& reply,
                                                          std::chrono::system_clock::time_point now);

}  // namespace tovi::provider_oauth
