// Local model keys: the identity text and folder, saving the page's keys and filling an
// inference job's key, with a stand-in sealer.

#include "cloud_model/model_keys.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/temp_dir.h"
#include "unit/cloud_model/sealer_standins.h"

namespace tovi::cloud_model {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

const std::string cloud = "https://cloud.tovi.example/tovi-bot/bot/";

// Oracle: Python's json.dumps(texts, separators=(",", ":"), ensure_ascii=False) and
// hashlib.sha256 of its UTF-8 bytes.
TEST(ModelKeyLocationTest, TheIdentityTextAndItsDigestMatchAFixedOracle) {
  struct Case {
    std::vector<std::string> texts;
    std::string identity;
    std::string digest;
    std::string credential;
  };
  const std::vector<Case> cases = {
      {{cloud, "user-1", "v1", "openai", "https://api.openai.com/v1"},
       R"(["https://cloud.tovi.example/tovi-bot/bot/","user-1","v1","openai","https://api.openai.com/v1"])",
       "08439eef1f34cc710045851392ef537066e584a722d7fb53a5e7fc96ebebf43d", "OPENAI_API_KEY"},
      {{cloud, "a\"b\\c", "line\nfeed\ttab\r", "anthropic", "https://api.anthropic.com/"},
       R"(["https://cloud.tovi.example/tovi-bot/bot/","a\"b\\c","line\nfeed\ttab\r","anthropic","https://api.anthropic.com/"])",
       "fec8427653c5283c63c3d6b683e937b4b288e7441f5fd449fac6dc762bdd9145", "ANTHROPIC_API_KEY"},
      {{cloud, "用户-é", "v\x01\x1f\b\f\x7f", "openai", "HTTPS://API.OPENAI.COM/v1"},
       "[\"https://cloud.tovi.example/tovi-bot/bot/\",\"用户-é\",\"v\\u0001\\u001f\\b\\f\x7f\",\"openai\","
       "\"HTTPS://API.OPENAI.COM/v1\"]",
       "2f9c411e4fd254381098b942b4ebc75ef85fcbdecdd1dae57f48cac7a4c7ac52", "OPENAI_API_KEY"},
      {{cloud, "", "", "openai", "https://x/"}, R"(["https://cloud.tovi.example/tovi-bot/bot/","","","openai","https://x/"])",
       "7dcf2695417b2f0be0101e803c4a884cb205706a959fb765753643e3310aec57", "OPENAI_API_KEY"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.identity);
    // identity_text takes views, which point into c.texts and stay valid for the whole loop body.
    std::vector<std::string_view> views(c.texts.begin(), c.texts.end());
    EXPECT_EQ(identity_text(views), c.identity);
    auto location = model_key_location("/data/app", c.texts[0], c.texts[1], c.texts[2], c.texts[3], c.texts[4]);
    ASSERT_TRUE(location);
    // The digest of the identity text is the folder name, so a change in the escaping or in the
    // order of the texts would make keys that are already stored impossible to find.
    EXPECT_EQ(location->key_folder, fs::path("/data/app/model-keys") / c.digest);
    EXPECT_EQ(location->credential_name, c.credential);
  }
}

TEST(ModelKeyLocationTest, OnlyTheTwoProvidersAndAbsoluteHttpsUrlsHaveALocation) {
  struct Case {
    std::string provider;
    std::string base_url;
    bool supported;
  };
  const std::vector<Case> cases = {
      {"openai", "https://api.openai.com/v1", true},
      {"anthropic", "HTTPS://api.anthropic.com", true},  // the parser lowers the scheme
      {"OpenAI", "https://api.openai.com/v1", false},
      {"openai ", "https://api.openai.com/v1", false},
      {"google", "https://x.example/", false},
      {"openai", "http://api.openai.com/v1", false},
      {"openai", "wss://api.openai.com/v1", false},
      {"openai", "/v1", false},
      {"openai", "api.openai.com", false},
      {"openai", "https://", false},
      {"openai", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.provider + " " + c.base_url);
    EXPECT_EQ(model_key_location("/d", cloud, "a", "v", c.provider, c.base_url).has_value(), c.supported);
  }
}

TEST(ModelKeyLocationTest, EveryIdentityTextMakesItsOwnFolder) {
  // The result is dereferenced without a check, so this helper is only for inputs that have a
  // location.
  auto folder = [](std::string_view base, std::string_view actor, std::string_view version, std::string_view url) {
    return model_key_location("/d", base, actor, version, "openai", url)->key_folder;
  };
  const fs::path first = folder(cloud, "a", "v", "https://x/");
  for (const fs::path& other : {folder(cloud, "b", "v", "https://x/"), folder(cloud, "a", "w", "https://x/"),
                                folder(cloud, "a", "v", "HTTPS://x/"), folder(cloud, "a", "v", "https://x"),
                                folder("https://cloud.tovi.example/other/", "a", "v", "https://x/")})
    EXPECT_NE(other, first);
  EXPECT_EQ(folder(cloud, "a", "v", "https://x/"), first);
}

class SavedKeysTest : public ::testing::Test {
 protected:
  // The folder has to be declared first: the sealer script and the app path below are built from
  // it, and members are initialised in the order of their declaration.
  test::TempDir dir{"tovi-model-keys"};
  fs::path sealer = test::write_sealer(dir.path(), test::reversible_sealer);
  CredentialStore store{sealer};
  fs::path app = dir.path() / "app";
  url::Url base = *url::Url::parse(cloud);

  // The path is built from the text `cloud`, while the saving code gets the parsed `base`. The
  // file is found only as long as both give the same text.
  fs::path file_of(std::string_view version, std::string_view provider, std::string_view url) {
    auto location = model_key_location(app, cloud, "user-1", version, provider, url);
    return location->key_folder / ".secrets" / (location->credential_name + ".dpapi");
  }
};

TEST_F(SavedKeysTest, AListStopsAtItsFirstUnsupportedKeyKeepingTheOnesBefore) {
  // The second provider differs only in its capitals and stops the list. The third key would be
  // valid by itself, so its missing file shows that the list is worked through in order and left
  // at the first failure.
  const std::vector<ModelKeyInput> keys = {
      {"1", "openai", "https://api.openai.com/v1", "sk-first"},
      {"1", "OpenAI", "https://api.openai.com/v1", "sk-second"},
      {"1", "anthropic", "https://api.anthropic.com", "sk-third"},
  };
  auto saved = save_model_keys(keys, app, base, "user-1", store);
  EXPECT_EQ(saved, framework::fail(framework::ErrorCode::failed, std::string(unsupported_key_message)));
  EXPECT_EQ(test::read_text(file_of("1", "openai", "https://api.openai.com/v1")), "fake:c2stZmlyc3Q=");
  EXPECT_FALSE(fs::exists(file_of("1", "anthropic", "https://api.anthropic.com")));
  // One "seal" line means that the third key was not even sealed before the list stopped.
  EXPECT_EQ(test::sealer_calls(sealer), "seal\n");
}

TEST_F(SavedKeysTest, AnHttpEndpointIsRefusedAndAFailedWriteGivesTheStorageMessage) {
  EXPECT_EQ(save_model_keys({{"1", "openai", "http://api.openai.com/v1", "sk"}}, app, base, "user-1", store),
            framework::fail(framework::ErrorCode::failed, std::string(unsupported_key_message)));
  EXPECT_EQ(save_model_keys({{"1", "openai", "https://api.openai.com/v1", "refuse"}}, app, base, "user-1", store),
            framework::fail(framework::ErrorCode::failed, std::string(key_storage_unavailable_message)));
  EXPECT_TRUE(save_model_keys({}, app, base, "user-1", store));
  // This covers all three calls above: not even the one whose sealing failed leaves a folder
  // behind.
  EXPECT_FALSE(fs::exists(app / "model-keys"));
}

TEST_F(SavedKeysTest, AJobGetsTheStoredKeyOnlyForTheSameIdentityAndAFreeConnection) {
  ASSERT_TRUE(save_model_keys({{"v1", "openai", "https://api.openai.com/v1", "sk-stored"}}, app, base, "user-1", store));
  const json connection = {{"provider", "openai"}, {"baseUrl", "https://api.openai.com/v1"}, {"model", "m"}};
  // Works on a copy of the connection, so each case differs from the stored identity in just the
  // one named member, which is added or replaced.
  auto with = [&](const char* name, json value) {
    json c = connection;
    c[name] = std::move(value);
    return json{{"connection", c}, {"messages", json::array()}};
  };
  auto without = [&](const char* name) {
    json c = connection;
    c.erase(name);
    return json{{"connection", c}};
  };
  struct Case {
    const char* what;
    json request;
    // The defaults describe a request that gets no key, so a case names the actor or version only
    // where it matters and sets `filled` only for the match.
    std::string actor = "user-1";
    std::string version = "v1";
    bool filled = false;
  };
  const std::vector<Case> cases = {
      {"the stored identity", json{{"connection", connection}, {"messages", json::array()}}, "user-1", "v1", true},
      {"another actor", json{{"connection", connection}}, "user-2"},
      {"another version", json{{"connection", connection}}, "user-1", "v2"},
      {"another base URL text", with("baseUrl", "HTTPS://api.openai.com/v1")},
      {"another provider", with("provider", "anthropic")},
      {"a key of its own", with("apiKey", "sk-page")},
      {"an oauth member, even null", with("oauth", nullptr)},
      {"a provider that is no string", with("provider", 7)},
      {"no base URL", without("baseUrl")},
      {"an unsupported provider", with("provider", "OpenAI")},
      {"no connection", json{{"messages", json::array()}}},
      {"a connection that is no object", json{{"connection", "openai"}}},
      {"a request that is no object", json::array({connection})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // fill_local_key changes the request in place. The copy keeps c.request as the picture from
    // before the call.
    json request = c.request;
    EXPECT_EQ(fill_local_key(app, base, c.actor, c.version, request, store), c.filled);
    json expected = c.request;
    // A filled request gains just the apiKey member. In the other cases the request has to stay
    // equal to the original, also where it is malformed or brings a key of its own.
    if (c.filled) expected["connection"]["apiKey"] = "sk-stored";
    EXPECT_EQ(request, expected);
  }
  // The stored key was served from the cache written by the save; nothing was unsealed.
  EXPECT_EQ(test::sealer_calls(sealer), "seal\n");
}

TEST_F(SavedKeysTest, ALaterRunUnsealsTheFileAndANeverStoredKeyLeavesOnlyAnEmptyFolder) {
  ASSERT_TRUE(save_model_keys({{"v1", "anthropic", "https://api.anthropic.com", "sk-ant"}}, app, base, "u", store));
  // A second store over the same script shares the file but not the first store's cache, so it has
  // to unseal, as a new run of the program would.
  CredentialStore later_run(sealer);
  json request = {{"connection", {{"provider", "anthropic"}, {"baseUrl", "https://api.anthropic.com"}}}};
  EXPECT_TRUE(fill_local_key(app, base, "u", "v1", request, later_run));
  EXPECT_EQ(request["connection"]["apiKey"], "sk-ant");

  json unknown = {{"connection", {{"provider", "openai"}, {"baseUrl", "https://api.openai.com/v1"}}}};
  EXPECT_FALSE(fill_local_key(app, base, "u", "v1", unknown, later_run));
  auto folder = model_key_location(app, cloud, "u", "v1", "openai", "https://api.openai.com/v1")->key_folder;
  // Looking for a key that was never stored creates the folder but no file in it.
  EXPECT_TRUE(fs::is_directory(folder / ".secrets"));
  EXPECT_TRUE(fs::is_empty(folder / ".secrets"));
  // The seal belongs to the save and the unseal to the first lookup. The second lookup found no
  // file and so did not start the helper.
  EXPECT_EQ(test::sealer_calls(sealer), "seal\nunseal\n");
}

}  // namespace
}  // namespace tovi::cloud_model
