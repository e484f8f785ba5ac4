// The capabilities' URL patterns and window-label globs on any text. Lines: a pattern, a
// URL, a label glob, a label. A pattern that compiles matches a URL exactly when each of
// its components' wildcard texts matches the URL's component, and compiles again from its
// own text to the same components; a label glob matches as "*" (any run) and "?" (one
// byte) say. Both are checked against a matcher of every prefix pair.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "framework/config/acl.h"
#include "framework/config/url_pattern.h"
#include "url/url.h"

namespace {

using tovi::framework::UrlPattern;

void require(bool holds) {
  if (!holds) std::abort();
}

// Whether `text` matches `glob`, by which prefixes of the text each prefix of the glob matches.
bool glob_matches(std::string_view glob, std::string_view text, bool question_is_wildcard) {
  std::vector<char> row(text.size() + 1, 0), next(text.size() + 1, 0);
  row[0] = 1;
  for (char c : glob) {
    next.assign(text.size() + 1, 0);
    if (c == '*') {
      next[0] = row[0];
      for (std::size_t j = 1; j <= text.size(); ++j) next[j] = row[j] || next[j - 1];
    } else {
      for (std::size_t j = 1; j <= text.size(); ++j)
        next[j] = row[j - 1] && (c == text[j - 1] || (question_is_wildcard && c == '?'));
    }
    row.swap(next);
  }
  return row[text.size()];
}

bool expected_match(const UrlPattern& pattern, const tovi::url::Url& url) {
  auto component = [](const UrlPattern::Component& c, std::string_view value) {
    return glob_matches(c.source, value, false);
  };
  const std::string port = url.port() ? std::to_string(*url.port()) : std::string();
  return component(pattern.protocol(), url.scheme()) && component(pattern.hostname(), url.host()) &&
         component(pattern.port(), port) && component(pattern.pathname(), url.path()) &&
         component(pattern.search(), url.query().value_or("")) && component(pattern.hash(), url.fragment().value_or(""));
}

std::string_view next_line(std::string_view& bytes) {
  const std::size_t newline = bytes.find('\n');
  std::string_view line = bytes.substr(0, newline);
  bytes.remove_prefix(newline == std::string_view::npos ? bytes.size() : newline + 1);
  return line;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const std::string_view pattern_text = next_line(bytes);
  const std::string_view url_text = next_line(bytes);
  const std::string_view label_glob = next_line(bytes);
  const std::string_view label = next_line(bytes);

  if (auto pattern = UrlPattern::parse(pattern_text)) {
    for (const auto* c : {&pattern->protocol(), &pattern->hostname(), &pattern->port(), &pattern->pathname(),
                          &pattern->search(), &pattern->hash()})
      require(!c->source.empty() || c == &pattern->port());
    auto again = UrlPattern::parse(pattern->source());
    require(again && again->protocol().source == pattern->protocol().source &&
            again->hostname().source == pattern->hostname().source && again->port().source == pattern->port().source &&
            again->pathname().source == pattern->pathname().source &&
            again->search().source == pattern->search().source && again->hash().source == pattern->hash().source);
    if (auto url = tovi::url::Url::parse(url_text)) require(pattern->matches(*url) == expected_match(*pattern, *url));
  }
  require(tovi::framework::label_matches(label_glob, label) == glob_matches(label_glob, label, true));
  return 0;
}
