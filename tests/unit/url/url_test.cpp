// What the web-platform data does not reach: the record accessors (absent vs
// empty parts, host kinds, segments), origin equality, and form encoding.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "url/url.h"

namespace {

using tovi::url::FormPairs;
using tovi::url::HostKind;
using tovi::url::Url;

// ASSERT macros can't be used in a function that returns a value, so a failed parse is recorded
// with ADD_FAILURE and the test goes on with an empty Url. Without the fallback, the dereference
// would be undefined.
Url must_parse(std::string_view text) {
  auto url = Url::parse(text);
  if (!url) ADD_FAILURE() << "did not parse: " << text;
  return url ? *url : Url{};
}

TEST(UrlRecord, AbsentAndEmptyQueryAndFragmentDiffer) {
  const Url none = must_parse("https://h.example/p");
  EXPECT_FALSE(none.query().has_value());
  EXPECT_FALSE(none.fragment().has_value());

  const Url empty = must_parse("https://h.example/p?#");
  ASSERT_TRUE(empty.query().has_value());
  ASSERT_TRUE(empty.fragment().has_value());
  EXPECT_EQ(*empty.query(), "");
  EXPECT_EQ(*empty.fragment(), "");
  EXPECT_EQ(empty.search(), "");  // the getters cannot tell them apart; the record can
  EXPECT_EQ(empty.hash(), "");
  EXPECT_EQ(empty.href(), "https://h.example/p?#");
  // Passing true leaves out the fragment together with its '#'. The '?' stays, because the query
  // is present even though it is empty.
  EXPECT_EQ(empty.href(true), "https://h.example/p?");
  EXPECT_NE(none, empty);
}

// The scheme decides how a host is read. For http and https, letters are lowered and numbers
// become addresses: in 0x7f.1 the first part is 127 and the last fills the other three bytes,
// giving 127.0.0.1. For foo the text stays as written, even %41.
TEST(UrlRecord, HostKinds) {
  const struct {
    const char* input;
    HostKind kind;
    const char* host;
  } cases[] = {
      {"https://EXAMPLE.com./", HostKind::domain, "example.com."},
      {"http://0x7f.1/", HostKind::ipv4, "127.0.0.1"},
      {"http://[0:0:0:0:0:0:0:1]/", HostKind::ipv6, "[::1]"},
      {"foo://Op%41que/", HostKind::opaque, "Op%41que"},
      {"foo:///p", HostKind::empty, ""},
      {"file://localhost/etc", HostKind::empty, ""},
      {"foo:/p", HostKind::none, ""},
      {"mailto:x@y", HostKind::none, ""},
  };
  for (const auto& c : cases) {
    const Url url = must_parse(c.input);
    EXPECT_EQ(url.host_kind(), c.kind) << c.input;
    EXPECT_EQ(url.host(), c.host) << c.input;
    EXPECT_EQ(url.has_host(), c.kind != HostKind::none) << c.input;
  }
}

// Percent-encoded dots count as dots. "%2e%2E" removes "a", the plain "." vanishes, and the final
// "%2E" leaves an empty last segment, which is why the path ends in a slash.
TEST(UrlRecord, PathSegmentsAfterDotSegments) {
  const Url url = must_parse("https://h.example/a/%2e%2E/b/./c/%2E");
  EXPECT_EQ(url.path_segments(), (std::vector<std::string>{"b", "c", ""}));
  EXPECT_EQ(url.path(), "/b/c/");
  EXPECT_FALSE(url.has_opaque_path());

  const Url opaque = must_parse("mailto:someone@example.com");
  EXPECT_TRUE(opaque.has_opaque_path());
  EXPECT_TRUE(opaque.path_segments().empty());
  EXPECT_EQ(opaque.path(), "someone@example.com");
}

// A port equal to the scheme's default is dropped while parsing, so 443 reads as absent. 65536 is
// one above the largest port and fails the whole parse.
TEST(UrlRecord, PortsAndCredentials) {
  const Url dflt = must_parse("https://u:p@h.example:443/");
  EXPECT_FALSE(dflt.port().has_value());
  EXPECT_TRUE(dflt.has_credentials());
  EXPECT_EQ(dflt.username(), "u");
  EXPECT_EQ(dflt.password(), "p");
  EXPECT_EQ(dflt.href(), "https://u:p@h.example/");

  const Url other = must_parse("https://h.example:8443/");
  EXPECT_EQ(other.port(), 8443);
  EXPECT_EQ(other.host_port(), "h.example:8443");
  EXPECT_FALSE(other.has_credentials());
  EXPECT_FALSE(Url::parse("https://h.example:65536/"));
}

// The base's trailing slash matters: a relative path replaces whatever follows the last slash, so
// without it "bot" would be lost. A reference that starts with "//" keeps only the scheme.
TEST(UrlRecord, RelativeResolution) {
  const Url base = must_parse("https://cloud.tovi.example/tovi-bot/bot/");
  const auto info = base.join("api/zamrilodex/info");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->href(), "https://cloud.tovi.example/tovi-bot/bot/api/zamrilodex/info");
  EXPECT_EQ(base.join("../x?q#f")->href(), "https://cloud.tovi.example/tovi-bot/x?q#f");
  EXPECT_EQ(base.join("//other.example")->href(), "https://other.example/");

  EXPECT_EQ(Url::parse("sign", std::string_view("https://cloud.tovi.example/tovi-bot/bot/"))->pathname(),
            "/tovi-bot/bot/sign");
  EXPECT_FALSE(Url::parse("sign", std::string_view("not a url")));  // a base that fails fails the parse
  EXPECT_FALSE(Url::parse("sign"));
}

// Each broken sequence becomes one U+FFFD, not each byte: \xFF and the cut-off \xC3 make two,
// while \xE2\x82 is the start of a single character and makes one.
TEST(UrlRecord, IllFormedUtf8ReadsAsReplacementCharacter) {
  EXPECT_EQ(must_parse("https://h.example/a\xFF\xC3").pathname(), "/a%EF%BF%BD%EF%BF%BD");
  EXPECT_EQ(must_parse("https://h.example/?\xE2\x82").search(), "?%EF%BF%BD");
  EXPECT_FALSE(Url::parse("https://h\xFF.example/"));  // U+FFFD is not allowed in a domain
}

TEST(UrlOrigin, TupleOriginsCompareBySchemeHostPort) {
  const auto origin = [](const char* text) { return must_parse(text).origin(); };
  EXPECT_EQ(origin("http://a.example/x"), origin("http://A.example:80/y?z"));
  // The literal is split because a hex escape takes in as many hex digits as follow, and the "c"
  // of "cher" would be one of them.
  EXPECT_EQ(origin("https://b\xC3\xBC" "cher.example/"), origin("https://xn--bcher-kva.example/"));
  // A blob URL takes its origin from the URL inside it.
  EXPECT_EQ(origin("blob:https://a.example/0b7e"), origin("https://a.example/"));
  EXPECT_FALSE(origin("http://a.example/") == origin("https://a.example/"));
  EXPECT_FALSE(origin("http://a.example/") == origin("http://a.example:8080/"));
  EXPECT_FALSE(origin("http://a.example/") == origin("http://b.example/"));

  EXPECT_EQ(origin("http://a.example:8080/p").serialize(), "http://a.example:8080");
  EXPECT_EQ(origin("https://[::1]:443/").serialize(), "https://[::1]");
}

// Compare origins with ==, not by their serialized text: all of these serialize to "null", so two
// unrelated ones would look the same.
TEST(UrlOrigin, OpaqueOriginsEqualNothing) {
  for (const char* text : {"data:text/plain,x", "about:srcdoc", "file:///etc/hosts", "blob:ftp://a.example/",
                           "tovi://localhost/"}) {
    const auto o = must_parse(text).origin();
    EXPECT_TRUE(o.opaque) << text;
    EXPECT_FALSE(o == o) << text;  // not even itself
    EXPECT_EQ(o.serialize(), "null") << text;
  }
}

// Only letters, digits and *-._ stay as they are, so '~' is escaped too. A space becomes '+', so a
// real plus has to become %2B.
TEST(FormEncoding, Serializer) {
  const struct {
    FormPairs pairs;
    const char* text;
  } cases[] = {
      {{{"a b", "c+d"}}, "a+b=c%2Bd"},
      {{{"*-._", "~!'()"}}, "*-._=%7E%21%27%28%29"},
      {{{"\xE2\x82\xAC", "&=#%"}}, "%E2%82%AC=%26%3D%23%25"},
      {{{"", ""}, {"x", ""}}, "=&x="},
      {{{"\xFF", "\n"}}, "%EF%BF%BD=%0A"},
      {{}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(tovi::url::form_urlencode(c.pairs), c.text);
}

// Empty pieces between '&' are skipped, and only the first '=' splits a pair. '+' turns into a
// space before percent-decoding, so %2B survives as a plus. An incomplete escape such as %zz or %4
// is kept as text.
TEST(FormEncoding, Parser) {
  const struct {
    const char* text;
    FormPairs pairs;
  } cases[] = {
      {"a=b&c=d", {{"a", "b"}, {"c", "d"}}},
      {"&&a&=b&", {{"a", ""}, {"", "b"}}},
      {"a+b=c%20d%2B", {{"a b", "c d+"}}},
      {"x=%zz%4&y=%", {{"x", "%zz%4"}, {"y", "%"}}},
      {"k=%FF", {{"k", "\xEF\xBF\xBD"}}},
      {"a=b=c", {{"a", "b=c"}}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(tovi::url::form_urldecode(c.text), c.pairs) << c.text;
}

// The pair of empty strings survives because it is written as "=", not as an empty piece. The
// names and values have to be valid UTF-8; a stray byte would come back as U+FFFD.
TEST(FormEncoding, RoundTrip) {
  const FormPairs pairs = {{"q", "a b&c=d+e"}, {"\xE4\xBD\xA0\xE5\xA5\xBD", "100%"}, {"", ""}, {"t", "\t\r\n"}};
  EXPECT_EQ(tovi::url::form_urldecode(tovi::url::form_urlencode(pairs)), pairs);
}

}  // namespace
