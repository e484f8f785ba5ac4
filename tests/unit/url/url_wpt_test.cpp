// The web-platform-tests URL data, run in full: every case of urltestdata.json
// (all getters, origins, failures) and every host of toascii.json.

#include <gtest/gtest.h>

#include <fstream>
#include <iostream>
#include <set>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "support/url_probe/url_json.h"
#include "support/url_probe/wpt_json.h"
#include "url/url.h"

namespace {

using nlohmann::json;
using tovi::url::Url;

// Cases this parser is known to get wrong, by input (none at present). Each
// entry needs a comment saying why the deviation is accepted.
const std::set<std::string> known_deviations = {};

// Gives nullopt only when the file can't be opened, which the tests turn into a skip; broken JSON
// throws and fails them. Lone surrogates are replaced first because nlohmann::json refuses such
// escapes and would reject the whole file.
std::optional<json> load(const std::string& name) {
  std::ifstream file(std::string(TOVI_TESTDATA_DIR) + "/wpt-url/" + name, std::ios::binary);
  if (!file) return std::nullopt;
  std::stringstream text;
  text << file.rdbuf();
  return json::parse(tovi::test::replace_lone_surrogates(text.str()));
}

std::string describe(const json& c) { return c.at("input").dump() + " against " + c.at("base").dump(); }

// Each case runs to its end and gathers its differences in one string, so a single failure lists
// all the getters that are wrong. An empty string means the case passed.
TEST(UrlWpt, UrlTestData) {
  const auto data = load("urltestdata.json");
  if (!data) GTEST_SKIP() << "no " << TOVI_TESTDATA_DIR << "/wpt-url/urltestdata.json";

  int total = 0, passed = 0;
  for (const auto& c : *data) {
    if (!c.is_object()) continue;  // comments
    ++total;
    const std::string input = c.at("input");
    std::optional<Url> url;
    if (c.at("base").is_null())
      url = Url::parse(input);
    else
      url = Url::parse(input, c.at("base").get<std::string>());

    std::string mismatch;
    // Cases without a "failure" member are expected to parse.
    if (c.value("failure", false)) {
      if (url) mismatch = "parsed as " + url->href() + ", expected failure";
    } else if (!url) {
      mismatch = "failed, expected " + c.at("href").dump();
    } else {
      const auto got = tovi::test::url_to_json(*url);
      for (const char* key : {"href", "protocol", "username", "password", "host", "hostname", "port", "pathname",
                              "search", "hash", "origin"}) {
        if (!c.contains(key)) continue;  // origin is given only where it is defined
        if (got.at(key) != c.at(key)) mismatch += std::string(" ") + key + "=" + got.at(key).dump() + " expected " + c.at(key).dump();
      }
      if (c.contains("searchParams")) {
        const auto& q = url->query();
        // The expected text is the query decoded into pairs and encoded again, so it can differ
        // from the raw query. An absent query counts as empty.
        const std::string params = tovi::url::form_urlencode(tovi::url::form_urldecode(q ? *q : ""));
        if (params != c.at("searchParams")) mismatch += " searchParams=" + json(params).dump() + " expected " + c.at("searchParams").dump();
      }
    }
    // The lookup uses the input alone, so an entry covers that input with any base. The list is
    // checked both ways: a listed case that passes fails the test, which keeps stale entries out.
    const bool known = known_deviations.count(input) != 0;
    if (mismatch.empty()) {
      ++passed;
      EXPECT_FALSE(known) << describe(c) << " passes but is listed as a known deviation";
    } else {
      EXPECT_TRUE(known) << describe(c) << ":" << mismatch;
    }
  }
  std::cout << "urltestdata: " << passed << "/" << total << " passed" << std::endl;
  // Without a lower bound, a shortened data file would pass with hardly any cases run.
  EXPECT_GT(total, 800);  // the whole file was read
}

// Each host is checked twice, by the host parser alone and inside an https URL. There is no list
// of accepted deviations here, so any mismatch fails.
TEST(UrlWpt, ToAscii) {
  const auto data = load("toascii.json");
  if (!data) GTEST_SKIP() << "no " << TOVI_TESTDATA_DIR << "/wpt-url/toascii.json";

  int total = 0, passed = 0;
  for (const auto& c : *data) {
    if (!c.is_object()) continue;
    ++total;
    const std::string input = c.at("input");
    const auto& expected = c.at("output");
    std::string mismatch;

    const auto host = tovi::url::parse_host(input, true);
    // The first comparison is true when just one side reports failure. Once it is false, a host
    // that is set means expected is a string, so get<std::string>() can't throw on null.
    if (expected.is_null() != !host.has_value() || (host && *host != expected.get<std::string>()))
      mismatch += " parse_host=" + (host ? json(*host).dump() : "failure");

    // The same host inside a URL, as the web-platform test uses it.
    const auto url = Url::parse("https://" + input + "/x");
    if (expected.is_null()) {
      if (url) mismatch += " url parsed as " + url->href();
    } else if (!url) {
      mismatch += " url failed";
    } else {
      const std::string out = expected;
      // host_port() has to equal the bare host, which also shows that no port was picked up from
      // the input.
      if (url->host_port() != out || url->hostname() != out || url->pathname() != "/x" ||
          url->href() != "https://" + out + "/x")
        mismatch += " url=" + url->href();
    }
    if (mismatch.empty())
      ++passed;
    else
      ADD_FAILURE() << json(input).dump() << " expected " << expected.dump() << ":" << mismatch;
  }
  std::cout << "toascii: " << passed << "/" << total << " passed" << std::endl;
  EXPECT_GT(total, 50);
}

}  // namespace
