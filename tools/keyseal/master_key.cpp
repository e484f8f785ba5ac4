/*
 * Gets the sealing key from the user's desktop keyring through libsecret, or makes one and stores
 * it there. master_key searches by schema and purpose attribute; a search error, a locked item or
 * an unreadable value ends in a message. Only a search that succeeds and finds nothing leads to a
 * new key, and only if the caller asked for creation. The keyring holds the key as base64 text,
 * which is decoded and checked for its exact length before use.
 */
#include "keyseal/master_key.h"

#include <memory>
#include <string>
#include <string_view>

#include <libsecret/secret.h>
#include <sodium.h>
#include <tovi/build_config.h>

#include "keyseal/sealed_box.h"

namespace tovi::keyseal {

namespace {

// These two strings are how a stored key is found again. If either changes, existing keys are no
// longer found, and a new key can't open boxes sealed with the old one.
constexpr const char* purpose_attribute = "purpose";
constexpr const char* purpose_value = "local-model-keys-master-key";

const SecretSchema* schema() {
  // The schema keeps a pointer into this string, so both are static and the string is built first.
  static const std::string name(build::identifier);
  static const SecretSchema value = {
      name.c_str(),
      SECRET_SCHEMA_NONE,
      {{purpose_attribute, SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &value;
}

struct ErrorFree {
  void operator()(GError* e) const { g_error_free(e); }
};
using ErrorPtr = std::unique_ptr<GError, ErrorFree>;

struct HashFree {
  void operator()(GHashTable* h) const { g_hash_table_unref(h); }
};
using HashPtr = std::unique_ptr<GHashTable, HashFree>;

struct ItemListFree {
  void operator()(GList* l) const { g_list_free_full(l, g_object_unref); }
};
using ItemListPtr = std::unique_ptr<GList, ItemListFree>;

struct ValueFree {
  void operator()(SecretValue* v) const { secret_value_unref(v); }  // libsecret wipes it when freed
};
using ValuePtr = std::unique_ptr<SecretValue, ValueFree>;

// The fallback covers a call that reports failure without setting an error.
std::string reason(const char* what, const ErrorPtr& error) {
  return std::string(what) + ": " + (error && error->message ? error->message : "unknown error");
}

tl::expected<SecretBytes, std::string> decode_key(std::string_view text) {
  SecretBytes key(master_key_size);
  std::size_t size = 0;
  const char* end = nullptr;
  // Because an end pointer is passed, decoding may stop early at a foreign character and still
  // report success; comparing end with the end of the text catches that, and the size check
  // catches a short key.
  if (sodium_base642bin(key.data(), key.size(), text.data(), text.size(), nullptr, &size, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size() || size != master_key_size)
    return tl::unexpected(std::string("the sealing key in the desktop keyring is damaged"));
  return key;
}

tl::expected<SecretBytes, std::string> store_new_key() {
  SecretBytes key = new_master_key();
  // The encoded length includes the terminating null, which the store call needs because it takes
  // a C string.
  SecretBytes text(sodium_base64_ENCODED_LEN(master_key_size, sodium_base64_VARIANT_ORIGINAL));
  sodium_bin2base64(reinterpret_cast<char*>(text.data()), text.size(), key.data(), key.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  GError* raw = nullptr;
  gboolean stored = secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, "Tovi Bot local model keys",
                                               reinterpret_cast<const gchar*>(text.data()), nullptr, &raw,
                                               purpose_attribute, purpose_value, nullptr);
  ErrorPtr error(raw);
  // The key is returned only once it is stored, so nothing gets sealed with a key that would then
  // be lost.
  if (!stored) return tl::unexpected(reason("desktop key storage unavailable (storing the sealing key)", error));
  return key;
}

}  // namespace

tl::expected<SecretBytes, std::string> master_key(WhenMissing when_missing) {
  // The search unlocks the keyring first (a prompt where the desktop has one): a locked
  // keyring hides its items, and taking that for "no key" would store a second key.
  HashPtr attributes(g_hash_table_new(g_str_hash, g_str_equal));
  g_hash_table_insert(attributes.get(), const_cast<char*>(purpose_attribute), const_cast<char*>(purpose_value));
  GError* raw = nullptr;
  ItemListPtr found(secret_service_search_sync(
      nullptr, schema(), attributes.get(), static_cast<SecretSearchFlags>(SECRET_SEARCH_UNLOCK | SECRET_SEARCH_LOAD_SECRETS),
      nullptr, &raw));
  ErrorPtr error(raw);
  // This has to come before the empty check: a failed search also returns a null list and would
  // otherwise look like a missing key.
  if (error) return tl::unexpected(reason("desktop key storage unavailable", error));
  if (!found) {
    if (when_missing == WhenMissing::fail)
      return tl::unexpected(std::string("the desktop keyring holds no sealing key for this user"));
    return store_new_key();
  }
  auto* item = static_cast<SecretItem*>(found->data);
  // The search can succeed with the item still locked, for example when the unlock prompt is
  // dismissed.
  if (secret_item_get_locked(item))
    return tl::unexpected(std::string("desktop key storage unavailable: the keyring is locked and could not be unlocked"));
  ValuePtr value(secret_item_get_secret(item));
  if (!value) return tl::unexpected(std::string("desktop key storage unavailable: the sealing key could not be read"));
  gsize length = 0;
  // The text belongs to value, which must stay alive until decode_key has written the bytes into
  // its own buffer.
  const gchar* text = secret_value_get(value.get(), &length);
  return decode_key(std::string_view(text, length));
}

}  // namespace tovi::keyseal
