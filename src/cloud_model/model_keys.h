#pragma once

// Local model keys: where a model API key handed over by the cloud page is kept, how the
// page's keys are saved, and how an inference job gets its key back.
//
// A key's folder is <app data>/model-keys/<sha256 hex of the identity text>, where the
// identity is the cloud base URL text, the actor (account id), the page's version, the
// provider and the provider's base URL, exactly as given. The key itself is the
// credential OPENAI_API_KEY or ANTHROPIC_API_KEY of that folder (credential_store.h).

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "cloud_model/credential_store.h"
#include "cloud_model/model_key_input.h"
#include "framework/error.h"
#include "url/url.h"

namespace tovi::cloud_model {

inline constexpr std::string_view unsupported_key_message =
    "Use a supported desktop model provider and an HTTPS endpoint in production.";
inline constexpr std::string_view key_storage_unavailable_message = "Desktop key storage unavailable.";

struct ModelKeyLocation {
  std::filesystem::path key_folder;
  std::string credential_name;
};

// The compact JSON array of the texts, escaped as JSON requires and no further
// (non-ASCII and "/" stay as they are).
std::string identity_text(const std::vector<std::string_view>& texts);

// The key's folder and credential name; none for a provider other than "anthropic" or
// "openai" (exact case) or a base URL that is not an absolute https URL. No I/O.
// `cloud_base` is the full text of the cloud base URL (with its trailing "/").
std::optional<ModelKeyLocation> model_key_location(const std::filesystem::path& app_data_dir,
                                                   std::string_view cloud_base, std::string_view actor,
                                                   std::string_view version, std::string_view provider,
                                                   std::string_view base_url);

// Stores each key in order; the first failure stops the list with its message (the keys
// before it stay stored). Blocking: run it on the blocking pool.
framework::Result<void> save_model_keys(const std::vector<ModelKeyInput>& keys,
                                        const std::filesystem::path& app_data_dir, const url::Url& cloud_base,
                                        std::string_view actor, CredentialStore& store = credential_store());

// For an inference job with a `localKey` {actor, version}: sets "apiKey" in the
// request's "connection" object to the stored key and returns true. Returns false, and
// leaves the request untouched, when the request is not an object, has no connection,
// the connection already has "apiKey" or "oauth" (any value, null too), its "provider"
// or "baseUrl" is not a string, the pair is not supported, or no key is stored (or it
// cannot be unsealed): the job is then answered with 428.
//
// Blocking (it may run the sealer, under the store's process-wide lock): call it on the
// claim-loop thread or the blocking pool, never on an io_context worker.
//   app_data_dir: the channel's application data folder
//   cloud_base:   the channel's cloud base URL (its href is part of the key's identity)
bool fill_local_key(const std::filesystem::path& app_data_dir, const url::Url& cloud_base, std::string_view actor,
                    std::string_view version, nlohmann::json& inference, CredentialStore& store = credential_store());

}  // namespace tovi::cloud_model
