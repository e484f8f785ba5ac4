// The pure parts of the provider flows: reply checks, token records, message tables, the
// sign-in URL checks, the PKCE challenge, settings and tokens.

#include <gtest/gtest.h>

#include <stdlib.h>

#include <chrono>
#include <cstdint>
#include <set>
#include <string>
#include <variant>

#include "crypto/base64.h"
#include "provider_oauth/env_setting.h"
#include "provider_oauth/google.h"
#include "provider_oauth/provider_reply.h"
#include "provider_oauth/random_token.h"
#include "provider_oauth/token_record.h"
#include "provider_oauth/unbiased.h"
#include "provider_oauth/unbiased_reply.h"
#include "provider_oauth/xai.h"
#include "provider_oauth/xai_reply.h"

namespace {

using namespace tovi::provider_oauth;
using nlohmann::json;

// Parsing throws on malformed text, so a typo in a table entry fails its test at once instead of
// reaching the function under test.
json j(const char* text) { return json::parse(text); }

// Folds both arms of a result into one string so that a table needs a single expected column. The
// "ok " prefix keeps a successful body from being mistaken for an error message, and dump() writes
// compact JSON, which is why the expected texts hold no spaces.
std::string outcome(const tovi::framework::Result<json>& r) { return r ? "ok " + r->dump() : r.error().message; }

// Pins three rules: an unreadable body is reported whatever the status, 200 to 299 pass the body
// through unchanged, and other statuses become a failure that carries the number and a detail.
TEST(CheckProviderReply, StatusAndDetailTable) {
  struct Case {
    long status;
    // An empty optional stands for a body that could not be read as JSON. That differs from the
    // JSON value null, which is a readable body: the 204 case succeeds with "ok null".
    std::optional<json> body;
    std::string expected;
  };
  // The detail is error_description if that member is present, otherwise error, and "request
  // refused" when the chosen one is no string. So {"error":"x","error_description":null} gives
  // "request refused", not "x": a null description still hides the error code. A body that is no
  // object, such as "busy", gets the same fallback without throwing.
  const std::vector<Case> cases = {
      {200, j(R"({"a":1})"), R"(ok {"a":1})"},
      {299, j("[1,2]"), "ok [1,2]"},  // any JSON type
      {204, j("null"), "ok null"},
      {500, std::nullopt, "The provider returned an unreadable sign-in response."},  // body first
      {200, std::nullopt, "The provider returned an unreadable sign-in response."},
      {400, j(R"({"error":"invalid_grant"})"), "Provider sign-in failed (400): invalid_grant"},
      {400, j(R"({"error":"x","error_description":"the code was used"})"), "Provider sign-in failed (400): the code was used"},
      {400, j(R"({"error":"x","error_description":null})"), "Provider sign-in failed (400): request refused"},
      {401, j(R"({"error":5})"), "Provider sign-in failed (401): request refused"},
      {302, j("{}"), "Provider sign-in failed (302): request refused"},  // a redirect is an ordinary reply
      {503, j(R"("busy")"), "Provider sign-in failed (503): request refused"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    EXPECT_EQ(outcome(check_provider_reply(JsonReply{c.status, c.body})), c.expected);
  }
}

// An empty string counts as omitted, like a wrong type, null or a missing member. The array case
// shows that a reply which is no object yields the same error rather than an exception from the
// JSON library.
TEST(RequireStringField, OnlyNonEmptyStrings) {
  EXPECT_EQ(require_string_field(j(R"({"user_code":"AB-12"})"), "user_code").value(), "AB-12");
  for (const char* reply : {R"({"user_code":""})", R"({"user_code":7})", R"({})", R"([])", R"({"user_code":null})"}) {
    EXPECT_EQ(require_string_field(j(reply), "user_code").error().message,
              "The provider omitted user_code from its sign-in response.")
        << reply;
  }
}

// A fixed clock makes expiries exact. The odd 123 milliseconds show that the sub-second part
// survives: 120 seconds later is 1700000120123, not a value rounded to whole seconds.
const std::chrono::system_clock::time_point noon{std::chrono::milliseconds(1'700'000'000'123)};

// The two providers differ only in what an unusable expires_in means: xai falls back to 3600
// seconds, google fails. Usable means a positive JSON integer.
TEST(BuildTokenRecord, ExpiryRulesTable) {
  struct Case {
    std::string provider;
    std::string expires_in;  // JSON text of the member, "" for none
    std::string expected;    // expiresAt, or the failure
  };
  const std::string none = "The provider did not return a token expiry.";
  // 60.0 and 6e1 equal sixty but parse as floating point, so they count as unusable. Near the top
  // of the range, 18446744073709551 seconds still fits in 64 bits once multiplied by 1000, giving
  // 18446744073709551000; adding the current time then overflows, so the sum needs a guard as well
  // as the product. One past 2^64-1 the parser yields a floating-point number, hence the failure
  // instead of saturation.
  const std::vector<Case> cases = {
      {"xai", "120", "1700000120123"},
      {"google", "120", "1700000120123"},
      {"xai", "", "1700003600123"},  // an hour without expires_in
      {"xai", "0", "1700003600123"},
      {"xai", "-5", "1700003600123"},
      {"xai", "60.0", "1700003600123"},
      {"xai", "6e1", "1700003600123"},
      {"xai", "\"60\"", "1700003600123"},
      {"google", "", none},
      {"google", "0", none},
      {"google", "1.5", none},
      {"google", "18446744073709551615", "18446744073709551615"},  // saturates
      {"google", "18446744073709551", "18446744073709551615"},
      {"google", "18446744073709551616", none},  // beyond 2^64-1 it is no integer any more
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.provider + " " + c.expires_in);
    json reply = {{"access_token", "at"}, {"refresh_token", "rt"}};
    // The member is parsed from its own text because the JSON spelling decides its number type,
    // and that is what several cases test. With an empty text the member is left out altogether.
    if (!c.expires_in.empty()) reply["expires_in"] = json::parse(c.expires_in);
    auto record = build_token_record({c.provider, "cid", std::nullopt, std::nullopt, "asked"}, reply, noon);
    EXPECT_EQ(record ? std::to_string(record->expires_at) : record.error().message, c.expected);
  }
}

// Each reply breaks a later check as well, so the message reveals which check ran first. The empty
// object lacks both tokens and the expiry, yet only the expiry is reported.
TEST(BuildTokenRecord, ExpiryIsCheckedBeforeTheTokensAndTheTokensInOrder) {
  TokenRecordInput google{"google", "cid", std::nullopt, std::nullopt, "asked"};
  EXPECT_EQ(build_token_record(google, j("{}"), noon).error().message, "The provider did not return a token expiry.");
  EXPECT_EQ(build_token_record(google, j(R"({"expires_in":5})"), noon).error().message,
            "The provider omitted access_token from its sign-in response.");
  EXPECT_EQ(build_token_record(google, j(R"({"expires_in":5,"access_token":"a","refresh_token":""})"), noon).error().message,
            "The provider omitted refresh_token from its sign-in response.");
  // The clock is one second before the epoch and the token lives for five, so the expiry itself
  // would be after 1970. The error therefore comes from the current time, not from the sum. The
  // reply also lacks refresh_token, so the clock is checked before that token.
  EXPECT_EQ(build_token_record(google, j(R"({"expires_in":5,"access_token":"a"})"),
                               std::chrono::system_clock::time_point(std::chrono::seconds(-1)))
                .error().message,
            "the system clock is set before 1970");
}

TEST(BuildTokenRecord, MemberOrderScopeAndOptionalMembers) {
  TokenRecordInput xai{"xai", "cid", std::nullopt, std::nullopt, "asked scope"};
  auto plain = build_token_record(xai, j(R"({"access_token":"a","refresh_token":"r","expires_in":1,"scope":""})"), noon);
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->scope, "");  // an empty scope is kept
  // Comparing the dumped text, not a JSON value, is what pins the member order; two JSON objects
  // could compare equal with their members in another order.
  auto text = to_json(*plain).dump();
  // The session id and proxy token are random, so they are spliced in from the record. The input's
  // two empty optionals leave no clientSecret or quotaProject member, not even a null one.
  EXPECT_EQ(text, R"({"version":1,"sessionId":")" + plain->session_id +
                      R"(","provider":"xai","clientId":"cid","accessToken":"a","refreshToken":"r","expiresAt":1700000001123,"scope":"","proxyToken":")" +
                      plain->proxy_token + R"("})");
  // 43 is the length of 32 bytes in unpadded base64: ten groups of three bytes give 40 characters
  // and the last two bytes give 3.
  EXPECT_EQ(plain->session_id.size(), 43u);
  EXPECT_NE(plain->session_id, plain->proxy_token);

  TokenRecordInput google{"google", "gid", "sec", "proj", "asked scope"};
  auto full = build_token_record(google, j(R"({"access_token":"a","refresh_token":"r","expires_in":2,"scope":7})"), noon);
  ASSERT_TRUE(full);
  EXPECT_EQ(full->scope, "asked scope");  // a scope that is no string
  std::vector<std::string> keys;
  // Kept in a named variable because items() refers to the object it is called on. Called on the
  // temporary inside the loop header, it could outlive that object.
  const auto full_json = to_json(*full);
  for (auto& [key, value] : full_json.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"version", "sessionId", "provider", "clientId", "clientSecret", "accessToken",
                                            "refreshToken", "expiresAt", "scope", "quotaProject", "proxyToken"}));
}

// Flattens a verdict to text so that "go on" and "stop with this message" fit one expected column.
// std::get throws if the variant holds something other than these two alternatives, which would
// fail the test.
std::string verdict_text(const PollVerdict& v) {
  if (const auto* keep = std::get_if<KeepPolling>(&v)) return keep->slow_down ? "slow down" : "keep polling";
  return std::get<std::string>(v);
}

// The error code selects the verdict and the status only fills in the fallback message:
// authorization_pending keeps polling under both 400 and 428. A null or missing error, or a reply
// that is no object, ends the sign-in with the fallback.
TEST(XaiPollVerdict, MessageTable) {
  const std::vector<std::tuple<long, const char*, std::string>> cases = {
      {400, R"({"error":"authorization_pending"})", "keep polling"},
      {428, R"({"error":"authorization_pending","error_description":"wait"})", "keep polling"},
      {400, R"({"error":"slow_down"})", "slow down"},
      {403, R"({"error":"access_denied"})", "xAI sign-in was not approved."},
      {400, R"({"error":"expired_token"})", "xAI sign-in expired. Try signing in again."},
      {400, R"({"error":"invalid_grant"})", "xAI sign-in failed (400). Try signing in again."},
      {400, R"({"message":"no error member"})", "xAI sign-in failed (400). Try signing in again."},
      {500, R"({"error":null})", "xAI sign-in failed (500). Try signing in again."},
      {302, R"([])", "xAI sign-in failed (302). Try signing in again."},
  };
  for (const auto& [status, body, expected] : cases) {
    EXPECT_EQ(verdict_text(xai_poll_verdict(status, j(body))), expected) << status << " " << body;
  }
}

// Here status and code count together: temporarily_unavailable means too many attempts under 429
// but an outage under 503, and a 429 without that code gets the general message. That message
// prefers the description, then the code, then "request refused".
TEST(UnbiasedMessages, StartRefusalTable) {
  const std::string unregistered =
      "This build of Quenlix is not registered for Unbiased AI sign-in. Update Quenlix, or use an API key from the "
      "Unbiased AI dashboard.";
  const std::vector<std::tuple<long, const char*, std::string>> cases = {
      {429, R"({"error":"temporarily_unavailable"})",
       "Too many Unbiased AI sign-in attempts from this network. Wait a minute and try again."},
      {503, R"({"error":"temporarily_unavailable"})", "Unbiased AI sign-in is temporarily unavailable. Try again shortly."},
      {401, R"({"error":"invalid_client"})", unregistered},
      {400, R"({"error":"invalid_request","error_description":"bad"})", "Unbiased AI sign-in failed (400): bad"},
      {400, R"({"error":"invalid_request"})", "Unbiased AI sign-in failed (400): invalid_request"},
      {400, R"({})", "Unbiased AI sign-in failed (400): request refused"},
      {429, R"({"error":7})", "Unbiased AI sign-in failed (429): request refused"},
  };
  for (const auto& [status, body, expected] : cases) {
    EXPECT_EQ(unbiased_start_refusal(status, j(body)), expected) << status << " " << body;
  }
}

// The same temporarily_unavailable reply under 503 that refuses a start is only a reason to keep
// polling here, so a short outage does not end a sign-in already under way.
TEST(UnbiasedMessages, PollVerdictTable) {
  const std::vector<std::tuple<long, const char*, std::string>> cases = {
      {400, R"({"error":"authorization_pending"})", "keep polling"},
      {503, R"({"error":"temporarily_unavailable"})", "keep polling"},
      {400, R"({"error":"slow_down"})", "slow down"},
      {400, R"({"error":"access_denied","error_description":"The user said no"})",
       "Unbiased AI sign-in was not approved: The user said no."},
      {400, R"({"error":"access_denied"})", "Unbiased AI sign-in was not approved: access_denied."},
      {400, R"({"error":"expired_token"})",
       "The Unbiased AI sign-in code expired before it was approved. Sign in again."},
      {401, R"({"error":"invalid_client"})",
       "This build of Quenlix is not registered for Unbiased AI sign-in. Update Quenlix, or use an API key from the "
       "Unbiased AI dashboard."},
      {500, R"({"error":"server_error","error_description":"boom"})", "Unbiased AI sign-in failed (500): boom. Sign in again."},
      {500, R"({})", "Unbiased AI sign-in failed (500): request refused. Sign in again."},
  };
  for (const auto& [status, body, expected] : cases) {
    EXPECT_EQ(verdict_text(unbiased_poll_verdict(status, j(body))), expected) << status << " " << body;
  }
}

TEST(XaiVerificationUrl, OnlyHttpsOnTheAccountHost) {
  const std::string host = "accounts.xai.example";
  const std::string refused = "xAI returned an unsupported sign-in URL.";
  // Only an absent or null verification_uri_complete gives way to verification_uri. An empty
  // string is present, so it is refused, and the number 5 is reported as omitted under the plain
  // member's name. The accounts.xai.example.evil.example case rules out a prefix comparison of
  // hosts.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"verification_uri_complete":"https://accounts.xai.example/device?code=AB"})",
       "https://accounts.xai.example/device?code=AB"},
      {R"({"verification_uri_complete":"HTTPS://Accounts.XAI.example:443/d"})", "https://accounts.xai.example/d"},
      {R"({"verification_uri_complete":null,"verification_uri":"https://accounts.xai.example/d"})",
       "https://accounts.xai.example/d"},
      {R"({"verification_uri":"https://accounts.xai.example/d"})", "https://accounts.xai.example/d"},
      // A failing complete URL never falls back to verification_uri.
      {R"({"verification_uri_complete":"https://evil.example/d","verification_uri":"https://accounts.xai.example/d"})",
       refused},
      {R"({"verification_uri_complete":"","verification_uri":"https://accounts.xai.example/d"})", refused},
      {R"({"verification_uri_complete":"https://accounts.xai.example:8443/d"})", refused},
      {R"({"verification_uri_complete":"http://accounts.xai.example/d"})", refused},
      {R"({"verification_uri_complete":"https://user@accounts.xai.example/d"})", refused},
      {R"({"verification_uri_complete":"https://:pw@accounts.xai.example/d"})", refused},
      {R"({"verification_uri_complete":"https://accounts.xai.example.evil.example/d"})", refused},
      {R"({"verification_uri_complete":5})", "The provider omitted verification_uri from its sign-in response."},
      {R"({})", "The provider omitted verification_uri from its sign-in response."},
  };
  for (const auto& [reply, expected] : cases) {
    auto url = check_xai_verification_url(j(reply.c_str()), host);
    EXPECT_EQ(url ? *url : url.error().message, expected) << reply;
  }
}

// The configured platform address sets the rule, so plain http passes when the platform itself
// uses http. A switch of scheme is refused in both directions.
TEST(UnbiasedVerificationUrl, SameSchemeHostAndPortWithoutUserInformation) {
  const std::string refused = "Unbiased AI returned an unsupported sign-in URL.";
  // Each row is platform, candidate, expected result. Ports are compared by effective value, so an
  // explicit 443 matches an https platform that names no port. Query and fragment are kept. An
  // empty platform matches nothing, and a relative candidate is refused rather than resolved
  // against the platform.
  const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
      {"https://platform.unbiased.example", "https://platform.unbiased.example/device?user_code=X#f",
       "https://platform.unbiased.example/device?user_code=X#f"},
      {"https://platform.unbiased.example", "https://platform.unbiased.example:443/d", "https://platform.unbiased.example/d"},
      {"http://127.0.0.1:8080", "http://127.0.0.1:8080/activate", "http://127.0.0.1:8080/activate"},
      {"https://platform.unbiased.example", "https://platform.unbiased.example:8443/d", refused},
      {"https://platform.unbiased.example:8443", "https://platform.unbiased.example/d", refused},
      {"https://platform.unbiased.example", "http://platform.unbiased.example/d", refused},
      {"http://127.0.0.1:8080", "https://127.0.0.1:8080/d", refused},
      {"https://platform.unbiased.example", "https://other.example/d", refused},
      {"https://platform.unbiased.example", "https://u:p@platform.unbiased.example/d", refused},
      {"", "https://platform.unbiased.example/d", refused},
      {"https://platform.unbiased.example", "/relative", refused},
  };
  for (const auto& [platform, candidate, expected] : cases) {
    auto url = check_unbiased_verification_url(platform, candidate);
    EXPECT_EQ(url ? *url : url.error().message, expected) << platform << " " << candidate;
  }
}

TEST(CodeChallenge, Rfc7636AppendixB) {
  const std::vector<std::uint8_t> octets = {116, 24,  223, 180, 151, 153, 224, 37,  79, 250, 96,  125, 216, 173, 187, 186,
                                            22,  212, 37,  77,  105, 214, 191, 240, 91, 88,  5,   88,  83,  132, 141, 121};
  const std::string verifier = tovi::crypto::base64url_encode(octets);
  // Checking the encoder first separates its errors from those of the challenge. The text contains
  // both "-" and "_" and no padding, so standard base64 would fail here.
  EXPECT_EQ(verifier, "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk");
  // The hash is taken over the 43 characters of the verifier, not over the 32 octets behind it;
  // hashing the octets would give another challenge.
  EXPECT_EQ(code_challenge(verifier), "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
}

// Only lengths are pinned, so an edit that changes the length of one of these texts must change
// its number here too.
TEST(GoogleConstants, ScopeAndBrowserReplies) {
  EXPECT_EQ(google_scope.size(), 108u);
  EXPECT_EQ(invalid_callback_reply.size(), 72u);
  EXPECT_EQ(not_approved_reply.size(), 91u);
  EXPECT_EQ(code_received_reply.size(), 103u);
}

TEST(RandomToken, FortyThreeBase64UrlCharactersEachTimeNew) {
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    std::string token = random_token();
    ASSERT_EQ(token.size(), 43u);
    EXPECT_EQ(token.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos)
        << token;
    seen.insert(token);
  }
  // A set drops duplicates, so one repeated token among the 64 would leave it smaller.
  EXPECT_EQ(seen.size(), 64u);
}

TEST(ReadEnvSetting, TrimmedOrAbsent) {
  const char* name = "TOVI_TEST_PROVIDER_SETTING";
  // Blank, empty and undecodable values all read as absent, so callers need no separate test for
  // an empty setting. White space inside the value is kept: only the ends are trimmed.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"value", "value"},
      {"  spaced value \t\n", "spaced value"},
      {"\u00a0\u3000inner\u2003", "inner"},  // Unicode white space at the ends
      {"   ", std::nullopt},
      {"", std::nullopt},
      {"\xff\xfe", std::nullopt},  // not UTF-8
  };
  for (const auto& [value, expected] : cases) {
    ::setenv(name, value.c_str(), 1);
    EXPECT_EQ(read_env_setting(name), expected) << value;
  }
  ::unsetenv(name);
  // The variable is removed first, so this covers a name that is really unset, unlike the empty
  // value in the table.
  EXPECT_EQ(read_env_setting(name), std::nullopt);
}

}  // namespace
