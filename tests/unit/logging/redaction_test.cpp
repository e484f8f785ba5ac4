#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "logging/redaction.h"
#include "logging/utf8.h"

using namespace tovi::logging;

namespace {

struct Case {
  const char* input;
  const char* expected;
};

// One row per behaviour; rows marked "order" only come out this way because the rules
// run in their fixed order.
const std::vector<Case> cases = {
    // URL user information
    {"GET https://alice:s3cr3t@example.com/path", "GET https://[redacted]@example.com/path"},
    {"ssh://git@localhost/repo", "ssh://git@localhost/repo"},
    {"https://bob:pw@mail.example.com", "https://[redacted]@mail.example.com"},  // order: not an e-mail after
    // cookie headers: to the end of the line only
    {"Cookie: a=1; b=2\nnext line", "Cookie: [redacted]\nnext line"},
    {"Set-Cookie=sid=abc; Secure\r\nHost: x", "Set-Cookie=[redacted]\r\nHost: x"},
    {"cookie: token=abc sk-abcdefgh", "cookie: [redacted]"},  // order: the rest of the line is gone
    {"Cookie:\xC2\xA0sid=1", "Cookie:\xC2\xA0[redacted]"},   // no-break space is white space
    // bearer: scheme kept as written, white space folded to one space
    {"Authorization: Bearer abc.def-ghi", "Authorization: Bearer [redacted]"},  // order: rule 6 keeps it
    {"bearer\t\tabc,rest", "bearer [redacted],rest"},
    {"BEARER\x0B" "abc'x", "BEARER [redacted]'x"},  // vertical tab is white space
    // basic: case-sensitive, 12 or more base64 characters
    {"Authorization: Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==", "Authorization: Basic [redacted]"},
    {"Authorization: basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==", "Authorization: basic [redacted]"},  // rule 11
    {"Authorization: basic Zm9vOmJhcg", "Authorization: basic Zm9vOmJhcg"},
    {"Basic abcdefghijk", "Basic abcdefghijk"},
    // quoted values of secret-looking keys
    {"password = \"correct horse battery\"", "password = [redacted]"},  // order: before rule 6
    {"client_secret='a b c' next", "client_secret=[redacted] next"},
    {"password=\"abc\ndef\"", "password=\"[redacted]\ndef\""},  // no line break inside: rule 6 instead
    // unquoted values and JSON members
    {R"({"client_secret":"abc123","n":1})", R"({"client_secret":"[redacted]","n":1})"},
    {R"("api_key": "AbCdEfGhIj1234567890xyz")", R"("api_key": "[redacted]")"},
    {"max_tokens=4096 x-api-key: abc", "max_tokens=[redacted] x-api-key: [redacted]"},
    {"sort_key: name, sort-key=x, monkey=banana, sort_keys=1",
     "sort_key: [redacted], sort-key=[redacted], monkey=banana, sort_keys=1"},
    {"SESSION_ID=abc;PWD:/home/x}", "SESSION_ID=[redacted];PWD:[redacted]}"},
    {"already password=[redacted] here", "already password=[redacted] here"},
    {"auth: Bearer [redacted]; cookie_ok", "auth: Bearer [redacted]; cookie_ok"},
    {"token: basic", "token: basic"},
    {"token=xbearer", "token=[redacted]"},
    // only a value that is the scheme word itself is kept, not one that ends in it
    {"password=hunter2=bearer", "password=[redacted]"},
    {"secret=opensesame:basic", "secret=[redacted]"},
    {R"({"authorization":"Bearer"})", R"({"authorization":"Bearer"})"},
    // word boundaries follow Unicode: U+212A KELVIN SIGN is a letter that folds to k,
    // and an accented letter before a token shape is part of the same word
    {"u \u212A://alice:hunter2@localhost/", "u \u212A://[redacted]@localhost/"},
    {"\u00E9sk-ABCdefgh=zz9secretvalue12345", "\u00E9[redacted]"},
    {"\u00E9 sk-ABCdefgh rest", "\u00E9 [redacted] rest"},
    {"x\u00E93f786850e387550fdab836ed7e6dc881de23001b", "x\u00E93f786850e387550fdab836ed7e6dc881de23001b"},
    {"bob@example.com\u00E9t\u00E9", "bob@example.com\u00E9t\u00E9"},
    // an address whose end would fall inside a word ends at an earlier boundary instead;
    // a local part may start with a dot right after a word
    {"x@a.bc.de\u00E9", "[email].de\u00E9"},
    {"\u00E9a.b@x.com", "\u00E9a[email]"},
    // query parameters
    {"GET /cb?code=abc123&state=xyz#frag", "GET /cb?code=[redacted]&state=[redacted]#frag"},
    {"/x?sig=AAA&keep=1&key=zzz&codes=1", "/x?sig=[redacted]&keep=1&key=[redacted]&codes=1"},
    {"?access_token=abc&code=1", "?access_token=[redacted]&code=[redacted]"},  // rules 6 and 7
    // well-known token shapes, each one that rule 11 would leave
    {"got sk-abcdefgh ok", "got [redacted] ok"},
    {"sk-abcdefg SK-abcdefgh xsk-abcdefgh", "sk-abcdefg SK-abcdefgh xsk-abcdefgh"},
    {"rk_test_abcdefgh pk_live_12345678", "[redacted] [redacted]"},
    {"ghp_aaaaaaaaaaaaaaaaaaaa gho_aaaaaaaaaaaaaaaaaaa", "[redacted] gho_aaaaaaaaaaaaaaaaaaa"},
    {"github_pat_aaaaaaaaaa_bbbbbbbbbb", "[redacted]"},
    {"glpat-aaaaaaaaaa-bbbbbbbbbb", "[redacted]"},
    {"xoxb-1234567890 xoxe-12345 xoxq-1234567890", "[redacted] xoxe-12345 xoxq-1234567890"},
    {"xapp-1-a1b2c3d4e5", "[redacted]"},
    {"AKIAIOSFODNN7EXAMPLEX ASIA1234567890123456", "[redacted]X [redacted]"},  // the next 16 only
    {"AIzabbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb", "[redacted]"},
    {"ya29.a0b npm_aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", "[redacted] [redacted]"},
    {"hf_aaaaaaaaaaaaaaaaaaaaaaaaaaaaaa hf_short", "[redacted] hf_short"},
    {"jwt eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0.sig and eyJh.eyJz.", "jwt [redacted] and [redacted]"},
    // e-mail addresses
    {"mail a.b+c@mail.example.co.uk now; root@localhost", "mail [email] now; root@localhost"},
    // long hexadecimal words
    {"commit 3f786850e387550fdab836ed7e6dc881de23001b", "commit [redacted]"},
    {"short 3f786850e387550fdab836ed7e6dc88 x3f786850e387550fdab836ed7e6dc881de",
     "short 3f786850e387550fdab836ed7e6dc88 x3f786850e387550fdab836ed7e6dc881de"},
    // long mixed runs
    {"abcdefghij_klmnopqrst ABCDEFGHIJ1234567890", "abcdefghij_klmnopqrst ABCDEFGHIJ1234567890"},
    {"id AbCdEfGhIj123456789 / AbCdEfGhIj1234567890", "id AbCdEfGhIj123456789 / [redacted]"},
    // nothing to hide
    {"", ""},
    {"[cloud-client] started version=1.0.11 platform=linux",
     "[cloud-client] started version=1.0.11 platform=linux"},
};

}  // namespace

TEST(Redaction, TableOfRulesAndTheirOrder) {
  for (const Case& c : cases) {
    EXPECT_EQ(redact(c.input), c.expected) << "input: " << c.input;
  }
}

// A value that starts with a quote is hidden up to its closing quote, spaces, other quotes
// and escaped quotes included; a line break or the end of the text ends an open one.
TEST(Redaction, QuotedValuesAreHiddenToTheirClosingQuote) {
  const std::vector<Case> quoted = {
      // JSON members and their single-quoted spelling
      {R"({"password": "correct horse battery"})", R"({"password": "[redacted]"})"},
      {R"({'password': 'correct horse battery'})", R"({'password': '[redacted]'})"},
      {R"("secret": "say \"open sesame\" now", "n": 1)", R"("secret": "[redacted]", "n": 1)"},
      {R"({"token":"a\\","n":"x y"})", R"({"token":"[redacted]","n":"x y"})"},
      {R"("api_key": " it's, & more;}")", R"("api_key": "[redacted]")"},
      {R"({"cookie": "a=1; b=2"})", R"({"cookie": "[redacted]"})"},
      {"token: \"abc def\nnext", "token: \"[redacted]\nnext"},
      {R"({"password": "abc def)", R"({"password": "[redacted])"},
      {R"({"password":"","user":"bob"})", R"({"password":"","user":"bob"})"},
      // key = quoted value: the quotes go too
      {R"(password="a\"b c" next)", "password=[redacted] next"},
      {R"(client_secret='it\'s mine' next)", "client_secret=[redacted] next"},
      // a quoted authorization value keeps only what the scheme rules left
      {R"({"Authorization": "Bearer abc"})", R"({"Authorization": "Bearer [redacted]"})"},
      {R"({"Authorization": "Bearer abc def"})", R"({"Authorization": "[redacted]"})"},
      {R"({"authorization": "basic Zm9vOmJhcg"})", R"({"authorization": "[redacted]"})"},
      // cookie headers run to the end of the line anyway
      {"Cookie: \"a b\" c\nnext", "Cookie: [redacted]\nnext"},
  };
  for (const Case& c : quoted) {
    EXPECT_EQ(redact(c.input), c.expected) << "input: " << c.input;
  }
}

TEST(Redaction, ProfilePathIsMaskedAfterRedaction) {
  const std::optional<std::string> mask = std::string("/home/alice");
  EXPECT_EQ(redact_message("open /home/alice/.config/x and /home/alice", mask), "open ~/.config/x and ~");
  EXPECT_EQ(redact_message("/HOME/ALICE/x", mask), "/HOME/ALICE/x");
  EXPECT_EQ(redact_message("token=/home/alice/x", mask), "token=[redacted]");
  EXPECT_EQ(redact_message("/home/alice/x", std::nullopt), "/home/alice/x");
  // The rules run first: a user name that looks like a token is hidden, so the path no
  // longer matches the mask.
  const std::optional<std::string> tokenish = std::string("/home/AbCdEfGhIj1234567890");
  EXPECT_EQ(redact_message("/home/AbCdEfGhIj1234567890/x", tokenish), "/home/[redacted]/x");
}

TEST(Redaction, UnchangedMessageIsNotCopied) {
  const std::string message = "nothing secret in here, just words and 42";
  std::string storage;
  const auto out = redact_message(message, std::string("/home/alice"), storage);
  EXPECT_EQ(out.data(), message.data());
}

// A byte that is not UTF-8 must not stop a rule short and leave the rest in the clear.
TEST(Redaction, IllFormedUtf8CannotShieldASecret) {
  EXPECT_EQ(redact("Cookie: abc\xFF" "def sk-abcdefgh"), "Cookie: [redacted]");
  EXPECT_EQ(redact("bad \xFF byte"), "bad \xEF\xBF\xBD byte");
  EXPECT_EQ(redact("Bearer \xC0\xAF" "abc"), "Bearer [redacted]");
}

TEST(Redaction, LossyUtf8ReplacesMaximalSubparts) {
  const std::string r = "\xEF\xBF\xBD";
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"plain \xC3\xA9 \xF0\x9F\x98\x80", "plain \xC3\xA9 \xF0\x9F\x98\x80"},
      {"\xE2\x82", r},                  // truncated sequence: one replacement
      {"\xF0\x9F\x98x", r + "x"},
      {"\xC0\xAF", r + r},              // overlong
      {"\xED\xA0\x80", r + r + r},      // surrogate
      {"\xF4\x90\x80\x80", r + r + r + r},  // above U+10FFFF
  };
  for (const auto& [in, out] : rows) {
    EXPECT_EQ(to_valid_utf8(in), out);
    EXPECT_EQ(is_valid_utf8(in), in == out);
  }
}

// Inputs that make a backtracking engine give up (and leave the secret in place) or take
// quadratic time; here each is one linear pass and the secret is still hidden. ('q' and
// 'z' keep the long runs out of the hexadecimal rule.)
TEST(Redaction, LongAdversarialMessagesAreStillRedacted) {
  const auto expect_redacts = [](const std::string& in, const std::string& out) {
    const std::string got = redact(in);
    EXPECT_TRUE(got == out) << "input starts: " << in.substr(0, 80) << "\ngot ends: "
                            << got.substr(got.size() > 80 ? got.size() - 80 : 0);
  };
  const std::string run(20000, 'z');
  expect_redacts(R"({"a":")" + run + R"(","password":"hunter2"})", R"({"a":")" + run + R"(","password":"[redacted]"})");

  std::string dotted;
  for (int i = 0; i < 5000; ++i) dotted += "q.";
  const std::string local(10000, 'z');
  expect_redacts(local + "@" + dotted + " x@y.com", local + "@" + dotted + " [email]");

  std::string tokens;
  for (int i = 0; i < 4000; ++i) tokens += "token";
  expect_redacts(tokens + "=hunter2", tokens + "=[redacted]");

  expect_redacts("Authorization: Bearer " + run + " tail", "Authorization: Bearer [redacted] tail");

  std::string many;
  std::string many_out;
  for (int i = 0; i < 2500; ++i) {
    many += "k_key=v ";
    many_out += "k_key=[redacted] ";
  }
  expect_redacts(many, many_out);
}
