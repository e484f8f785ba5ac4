/*
 * Turns the texts that identify a model key into a folder and a credential name, and saves or
 * looks up the key there. Saving and filling both go through model_key_location, so a key is found
 * again only when all five identity texts match byte for byte. The credential store does the
 * reading and writing; the code here keeps no state of its own.
 */
#include "cloud_model/model_keys.h"

#include <array>

#include <fmt/format.h>

#include "crypto/hex.h"
#include "crypto/sha256.h"

namespace tovi::cloud_model {

using framework::ErrorCode;
using framework::fail;

namespace {

// The output is hashed into folder names, so any change to the escaping would make keys already
// stored unreachable.
void append_json_string(std::string& out, std::string_view text) {
  out += '"';
  for (char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        // The cast matters where char is signed: the byte 0xC3 would be negative, count as below
        // 0x20 and be escaped instead of copied.
        if (static_cast<unsigned char>(c) < 0x20) out += fmt::format("\\u{:04x}", static_cast<unsigned char>(c));
        else out += c;
    }
  }
  out += '"';
}

std::optional<std::string_view> credential_name_of(std::string_view provider) {
  if (provider == "anthropic") return "ANTHROPIC_API_KEY";
  if (provider == "openai") return "OPENAI_API_KEY";
  return std::nullopt;
}

}  // namespace

// Quotes and commas keep the borders between texts: {"ab","c"} gives ["ab","c"] and {"a","bc"}
// gives ["a","bc"], where plain joining would give "abc" for both.
std::string identity_text(const std::vector<std::string_view>& texts) {
  std::string out = "[";
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i) out += ',';
    append_json_string(out, texts[i]);
  }
  out += ']';
  return out;
}

std::optional<ModelKeyLocation> model_key_location(const std::filesystem::path& app_data_dir,
                                                   std::string_view cloud_base, std::string_view actor,
                                                   std::string_view version, std::string_view provider,
                                                   std::string_view base_url) {
  // The parsed URL serves only this check and is then dropped.
  auto parsed = url::Url::parse(base_url);
  if (!parsed || parsed->scheme() != "https") return std::nullopt;
  auto name = credential_name_of(provider);
  if (!name) return std::nullopt;
  // The unparsed base URL enters the identity: "HTTPS://x" and "https://x" are two keys.
  std::string identity = identity_text({cloud_base, actor, version, provider, base_url});
  // The hash gives a name of 64 hex digits, so slashes or dots in the actor or version can't shape
  // the path.
  std::string folder = crypto::hex_lower(crypto::sha256(identity));
  return ModelKeyLocation{app_data_dir / "model-keys" / folder, std::string(*name)};
}

framework::Result<void> save_model_keys(const std::vector<ModelKeyInput>& keys,
                                        const std::filesystem::path& app_data_dir, const url::Url& cloud_base,
                                        std::string_view actor, CredentialStore& store) {
  // The same href text that fill_local_key passes; another spelling here would lead to another
  // folder.
  const std::string base = cloud_base.href();
  for (const ModelKeyInput& key : keys) {
    auto location = model_key_location(app_data_dir, base, actor, key.version, key.provider, key.base_url);
    if (!location) return fail(ErrorCode::failed, std::string(unsupported_key_message));
    // The store's own message and detail stay here: the page gets one plain message.
    if (!store.write_credential(location->key_folder, location->credential_name, key.api_key))
      return fail(ErrorCode::failed, std::string(key_storage_unavailable_message));
  }
  return {};
}

bool fill_local_key(const std::filesystem::path& app_data_dir, const url::Url& cloud_base, std::string_view actor,
                    std::string_view version, nlohmann::json& inference, CredentialStore& store) {
  if (!inference.is_object()) return false;
  auto connection = inference.find("connection");
  if (connection == inference.end() || !connection->is_object()) return false;
  if (connection->contains("apiKey") || connection->contains("oauth")) return false;
  auto provider = connection->find("provider");
  auto base_url = connection->find("baseUrl");
  // The end checks come before the type checks, since an end iterator must not be dereferenced.
  if (provider == connection->end() || !provider->is_string() || base_url == connection->end() ||
      !base_url->is_string())
    return false;
  auto location = model_key_location(app_data_dir, cloud_base.href(), actor, version,
                                     provider->get_ref<const std::string&>(), base_url->get_ref<const std::string&>());
  if (!location) return false;
  auto stored = store.read_credential(location->key_folder, location->credential_name);
  // The outer test catches a failed read, the inner one a read that found no key.
  if (!stored || !*stored) return false;
  (*connection)["apiKey"] = std::move(**stored);
  return true;
}

}  // namespace tovi::cloud_model
