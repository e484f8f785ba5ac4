// The real tovi-keyseal under the credential store, with a gnome-keyring of this test's
// own (keyring_session.sh). Other keyrings, a locked one and none at all are made by
// wrapper scripts that start the helper in sessions of their own.

#include <gtest/gtest.h>

#include <sodium.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "cloud_model/credential_store.h"
#include "cloud_model/model_keys.h"
#include "keyseal/sealed_box.h"
#include "support/temp_dir.h"
#include "unit/cloud_model/sealer_standins.h"

namespace tovi::cloud_model {
namespace {

namespace fs = std::filesystem;
using test::read_text;
using test::TempDir;

const fs::path keyseal = TOVI_KEYSEAL;
const std::string session = TOVI_KEYRING_SESSION;
// Authenticated decryption cannot tell a wrong key from changed bytes, so one reason covers both.
const std::string no_open = "the sealed data does not open with this user's key (another key, or damaged)";

// ASSERT macros need a void function, so a failure is recorded with EXPECT and an empty string
// returned. The caller then goes on with that string.
std::string seal_here(std::string_view secret) {
  auto sealed = run_dpapi(keyseal, SealerCommand::seal, secret);
  EXPECT_TRUE(sealed) << sealed.error().detail.value_or("");
  return sealed ? *sealed : std::string();
}

// The helper's failure line for `input`, or "" when it succeeded.
std::string failure_of(const fs::path& sealer, SealerCommand command, std::string_view input) {
  // The error has two parts: a fixed message, checked here for all callers, and the helper's own
  // standard error in detail, which the tests compare. If the helper succeeds where it should
  // fail, the "" matches none of the expected lines.
  auto result = run_dpapi(sealer, command, input);
  if (result) return "";
  EXPECT_EQ(result.error().message, credential_save_message);
  return result.error().detail.value_or("");
}

class KeyringTest : public ::testing::Test {
 protected:
  TempDir dir{"tovi-keyring"};
  // A script that runs the helper some other way.
  fs::path wrapper(std::string_view name, std::string_view launch) {
    // The script is closed at the end of the write statement, so it is complete before anything
    // starts it. A new file is not executable, hence the permission change.
    fs::path path = dir.path() / name;
    std::ofstream(path) << "#!/bin/sh\n" << launch << "\n";
    fs::permissions(path, fs::perms::owner_all);
    return path;
  }
  // The helper in a new session of keyring_session.sh (KEYRING_SESSION `mode`), with a
  // keyring of its own (another user, say); `setup` runs there first. Used where the
  // helper fails: only its own line of standard error is kept.
  fs::path in_other_session(std::string_view name, std::string_view mode, std::string_view setup = "") {
    // The inner sh takes the word "sh" as $0, so seal or unseal arrives in its "$@". `setup`
    // stands inside single quotes and before exec: it must hold no single quote and must end in a
    // semicolon if not empty. "2>&1 >/dev/null", in this order, sends standard error into the pipe
    // and drops standard output; grep keeps the helper's line and puts it back on standard error.
    // The script then exits with 1 whatever the helper returned, so it cannot serve a case that
    // should succeed.
    return wrapper(name, "KEYRING_SESSION=" + std::string(mode) + " KEYRING_SESSION_SEALER=" + keyseal.string() + " " + session + " sh -c '" + std::string(setup) +
                             " exec " + keyseal.string() + " \"$@\"' sh \"$@\"" +
                             " 2>&1 >/dev/null | grep -o 'tovi-keyseal: .*' >&2; exit 1");
  }
};

TEST_F(KeyringTest, AKeyStoredInOneRunIsReadInTheNextAndItsFileHoldsNoKeyBytes) {
  fs::path app = dir.path() / "app";
  auto base = *url::Url::parse("https://cloud.tovi.example/tovi-bot/bot/");
  const std::string secret = "sk-live-0123456789abcdef";
  {
    // This store is destroyed before the second one is made, so the key can pass between them only
    // through the file and the keyring.
    CredentialStore first_run(keyseal);
    ASSERT_TRUE(save_model_keys({{"v1", "openai", "https://api.openai.com/v1", secret}}, app, base, "user-1", first_run));
  }
  // The location is worked out from the same folder, base, user, id, provider and URL that were
  // saved, so the raw file can be read without going through the store.
  auto location = model_key_location(app, base.href(), "user-1", "v1", "openai", "https://api.openai.com/v1");
  std::string stored = read_text(location->key_folder / ".secrets" / "OPENAI_API_KEY.dpapi");
  EXPECT_EQ(stored.find(secret), std::string::npos);
  EXPECT_EQ(stored.find('\n'), std::string::npos);
  // parse_box needs no key: it decodes the text, and the version is the first byte of the box.
  auto box = keyseal::parse_box(stored);
  ASSERT_TRUE(box) << box.error();
  EXPECT_EQ((*box)[0], keyseal::box_version);

  CredentialStore second_run(keyseal);
  // The request starts without an apiKey, so the value compared below was put there by
  // fill_local_key.
  nlohmann::json request = {{"connection", {{"provider", "openai"}, {"baseUrl", "https://api.openai.com/v1"}}}};
  EXPECT_TRUE(fill_local_key(app, base, "user-1", "v1", request, second_run));
  EXPECT_EQ(request["connection"]["apiKey"], secret);
}

TEST_F(KeyringTest, TheHelperRoundTripsAnySecretOverItsPipes) {
  // The third secret needs its explicit length: two characters of 3 bytes each, a NUL and "k" make
  // 8 bytes, and a C string would stop at the NUL. The last one is 1048576 bytes, far above the
  // usual 65536 of a Linux pipe, so writing all the input before reading any output could block
  // both sides.
  for (const std::string& secret : {std::string(), std::string("  spaced\n"), std::string("用户\0k", 8),
                                    std::string(1 << 20, 'k')}) {
    std::string sealed = seal_here(secret);
    ASSERT_FALSE(sealed.empty());
    EXPECT_EQ(sealed.back(), '\n');  // a printed line; the store trims it
    auto opened = run_dpapi(keyseal, SealerCommand::unseal, sealed);
    ASSERT_TRUE(opened) << opened.error().detail.value_or("");
    EXPECT_EQ(*opened, secret);
  }
}

TEST_F(KeyringTest, DamagedOrForeignTextIsRefusedWithAOneLineReason) {
  std::string sealed = seal_here("sk-here");
  auto parsed = keyseal::parse_box(sealed);
  ASSERT_TRUE(parsed);
  const std::vector<std::uint8_t> box = *parsed;
  auto text_of = [](std::vector<std::uint8_t> bytes) {
    // The length macro counts the closing NUL that libsodium writes, and pop_back removes it
    // again: 3 bytes give a length of 5 and a text of 4 characters.
    std::string text(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(text.data(), text.size(), bytes.data(), bytes.size(), sodium_base64_VARIANT_ORIGINAL);
    text.pop_back();
    return text;
  };
  auto tampered = box;
  // The last byte belongs to the authentication tag. The changed box is encoded again, so its
  // base64 is valid and the refusal comes from opening it.
  tampered[box.size() - 1] ^= 0x80;
  auto version_two = box;
  version_two[0] = 2;
  struct Case {
    const char* what;
    std::string input;
    std::string line;
  };
  // The four reasons follow the stages of reading: base64, length, version, then opening with the
  // key. The empty input is valid base64 for no bytes, so it fails on length.
  const std::vector<Case> cases = {
      {"a changed tag", text_of(tampered), no_open},
      {"another version", text_of(version_two), "the sealed data has version 2, not 1"},
      {"damaged base64", "%%" + sealed, "the sealed text is not valid base64"},
      {"nothing", "", "the sealed data is too short"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The whole output is compared, prefix and line end included, so a second line from the helper
    // would fail the test.
    EXPECT_EQ(failure_of(keyseal, SealerCommand::unseal, c.input), "tovi-keyseal: " + c.line + "\n");
  }
}

TEST_F(KeyringTest, AnotherUsersKeyringCannotOpenTheTextAndUnsealNeverMakesAKey) {
  std::string sealed = seal_here("sk-mine");
  EXPECT_EQ(failure_of(in_other_session("other-keyring", "unlocked"), SealerCommand::unseal, sealed),
            "tovi-keyseal: the desktop keyring holds no sealing key for this user\n");
  // Sealing a throwaway "x" first makes a key in that other keyring, with its output discarded so
  // that it cannot mix with the line under test. The reason then moves from a missing key to one
  // that does not fit.
  fs::path with_key = in_other_session("other-keyring-with-key", "unlocked", "printf x | " + keyseal.string() + " seal >/dev/null 2>&1;");
  EXPECT_EQ(failure_of(with_key, SealerCommand::unseal, sealed), "tovi-keyseal: " + no_open + "\n");
  // Here the text still opens.
  EXPECT_EQ(run_dpapi(keyseal, SealerCommand::unseal, sealed).value(), "sk-mine");
}

// No Secret Service, a bus without a keyring, a keyring that stays locked: sealing fails
// with a reason that holds none of the secret, and the store writes nothing.
TEST_F(KeyringTest, WithoutAnUnlockedKeyringSealingFailsAndNothingIsStored) {
  const std::string k = keyseal.string();
  struct Case {
    const char* what;
    fs::path sealer;
  };
  // The first case needs no session of its own, as a bus address with no socket behind it is
  // enough. The other two start a real bus.
  const std::vector<Case> cases = {
      {"no session bus", wrapper("no-bus", "DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/bus exec " + k + " \"$@\"")},
      {"a bus without a keyring", in_other_session("no-keyring", "none")},
      {"a keyring that stays locked and cannot prompt", in_other_session("locked", "locked")},
  };
  const std::string secret = "SECRET-MARKER-5f2a";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string line = failure_of(c.sealer, SealerCommand::seal, secret);
    // Only the start is fixed, because the rest of the reason may differ between the cases.
    EXPECT_EQ(line.rfind("tovi-keyseal: desktop key storage unavailable", 0), 0u) << line;
    EXPECT_EQ(line.find(secret), std::string::npos);
    // The first line end is also the last character, so the reason is exactly one line.
    EXPECT_EQ(line.find('\n'), line.size() - 1) << line;

    CredentialStore store(c.sealer);
    fs::path app = dir.path() / "app";
    auto base = *url::Url::parse("https://cloud.tovi.example/tovi-bot/bot/");
    // The store reports its own message for unavailable key storage in place of the helper's line.
    // The same app folder serves all three cases, so anything left by one would also fail the
    // next.
    EXPECT_EQ(save_model_keys({{"v1", "openai", "https://api.openai.com/v1", secret}}, app, base, "u", store),
              framework::fail(framework::ErrorCode::failed, std::string(key_storage_unavailable_message)));
    EXPECT_FALSE(fs::exists(app));
  }
}

TEST_F(KeyringTest, AWrongCommandLineIsRefused) {
  // Without "$@" the script drops the command it is given, so the helper starts with no argument.
  fs::path bare = wrapper("bare", "exec " + keyseal.string());
  EXPECT_EQ(failure_of(bare, SealerCommand::seal, "x"),
            "tovi-keyseal: usage: tovi-keyseal seal|unseal (the data on standard input)\n");
}

}  // namespace
}  // namespace tovi::cloud_model
