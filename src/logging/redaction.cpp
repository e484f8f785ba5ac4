#include "logging/redaction.h"

#include "logging/immortal.h"
#include "logging/utf8.h"
#include "logging/word_boundary.h"
#include "url/ascii.h"

#include <re2/re2.h>
#include <re2/set.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

namespace tovi::logging {
namespace {

// White space as Unicode defines it. RE2's \s is only [\t\n\f\r ], which would let a
// vertical tab or a no-break space carry a credential past a rule.
constexpr std::string_view unicode_space =
    R"(\t\n\x0B\f\r \x{85}\x{A0}\x{1680}\x{2000}-\x{200A}\x{2028}\x{2029}\x{202F}\x{205F}\x{3000})";

// The rules are written with \s; this turns each \s into the class above (bare inside
// a bracket expression, bracketed outside one).
std::string expand_space(std::string_view pattern) {
  std::string out;
  bool in_class = false;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    const char c = pattern[i];
    if (c == '\\' && i + 1 < pattern.size()) {
      if (pattern[i + 1] == 's') {
        if (in_class) {
          out += unicode_space;
        } else {
          out += '[';
          out += unicode_space;
          out += ']';
        }
      } else {
        out += c;
        out += pattern[i + 1];
      }
      ++i;
    } else {
      if (c == '[') in_class = true;
      if (c == ']') in_class = false;
      out += c;
    }
  }
  return out;
}

// Names made of letters, digits, "_", "." and "-" that contain a secret-looking word.
// (The \b inside is RE2's ASCII one: after "key" a non-ASCII word character could not be
// followed by a separator anyway, so it decides nothing the Unicode one would not.)
#define TOVI_KEY                                                                              \
  R"([A-Za-z0-9_.\-]*(?:api[_\-]?key|apikey|[_\-]key\b|secret|token|password|passwd|pwd|)" \
  R"(cookie|authorization|credential|private[_\-]?key|access[_\-]?key|session[_\-]?id))"    \
  R"([A-Za-z0-9_.\-]*)"

// A quoted value runs to its closing quote; a backslash takes the next character with it,
// so an escaped quote does not end the value early and leave the rest in the clear.
#define TOVI_DOUBLE_QUOTED R"((?:[^"\\\r\n]|\\[^\r\n]))"
#define TOVI_SINGLE_QUOTED R"((?:[^'\\\r\n]|\\[^\r\n]))"

// The rules' \b is Unicode's. In text that is all ASCII, RE2's own \b (which knows only
// ASCII word characters) is the same, so a boundary placeholder becomes \b there. RE2
// cannot say Unicode's (it has no look-around either), so for other text a placeholder
// consumes the code point beside the boundary, and the match proper is the group "m":
//   {start}  before a match that begins with a word character: the text's start or a
//            code point that is no word character;
//   {after}  before a match that begins with any other character: a word character;
//   {end}    after a match that ends with a word character: a code point that is no word
//            character, or the text's end.
// Being part of the pattern, a boundary steers the match as \b would (a match that ends
// inside a word gives way to a shorter one), and no match is found only to be refused.
// Groups named "x_2", "x_3" stand for "x" in another alternative (RE2 wants unique names).
constexpr std::string_view url_userinfo = R"((?i){start}(?P<m>(?P<scheme>[a-z][a-z0-9+.\-]*://)[^\s/:@]+:[^\s/@]+@))";
constexpr std::string_view cookie_header =
    R"((?i){start}(?P<m>(?P<name>set-cookie|cookie)(?P<sep>\s*[:=]\s*)[^\r\n]+))";
constexpr std::string_view bearer = R"((?i){start}(?P<m>(?P<scheme>bearer)\s+[^\s\x22',;]+))";
constexpr std::string_view basic = R"({start}(?P<m>(?P<scheme>Basic)\s+[A-Za-z0-9+/]{12,}={0,2}))";
constexpr std::string_view quoted_key_value =
    R"((?i)(?P<name>)" TOVI_KEY R"()(?P<sep>\s*=\s*)(?:")" TOVI_DOUBLE_QUOTED R"(*"|')" TOVI_SINGLE_QUOTED R"(*'))";
// The separator may end with the value's opening quote; such a value runs to its closing
// quote, spaces and all.
constexpr std::string_view key_value =
    R"((?i)(?P<name>)" TOVI_KEY R"()(?:(?P<sep>["']?\s*[:=]\s*"))" TOVI_DOUBLE_QUOTED R"(+)"
    R"(|(?P<sep_2>["']?\s*[:=]\s*'))" TOVI_SINGLE_QUOTED R"(+)"
    R"(|(?P<sep_3>["']?\s*[:=]\s*["']?)[^\s"'&,;}\]\[][^\s"'&,;}\]]*))";
constexpr std::string_view query_parameter =
    R"((?i)(?P<name>[?&](?:code|state|code_verifier|sig|signature|key|auth)=)[^&\s#\x22']+)";
// Issuers' published prefixes, case-sensitive: OpenAI, Stripe (secret, restricted,
// publishable), GitHub (personal, OAuth, user-to-server, server-to-server, refresh),
// GitHub fine-grained, GitLab, Slack (bot, app, user, refresh, session, config), Slack
// app-level, AWS (long-term, temporary), Google API key, Google OAuth, npm, Hugging Face
// and JSON Web Tokens, whose header starts with {" and a letter.
constexpr std::string_view token_shapes =
    R"({start}(?P<m>(?:sk-[A-Za-z0-9_\-]{8,}|(?:sk|rk|pk)_(?:live|test)_[A-Za-z0-9]{8,})"
    R"(|gh[pousr]_[A-Za-z0-9]{20,}|github_pat_[A-Za-z0-9_]{20,}|glpat-[A-Za-z0-9_\-]{20,})"
    R"(|xox[baprse]-[A-Za-z0-9\-]{10,}|xapp-[A-Za-z0-9\-]{10,}|(?:AKIA|ASIA)[A-Z0-9]{16})"
    R"(|AIza[0-9A-Za-z_\-]{35}|ya29\.[0-9A-Za-z_\-]+|npm_[A-Za-z0-9]{36}|hf_[A-Za-z0-9]{30,})"
    R"(|eyJ[A-Za-z0-9_\-]+\.[A-Za-z0-9_\-]+\.[A-Za-z0-9_\-]*)))";
// \b[A-Za-z0-9._%+\-]+@...\b: the first character of the local part may be a word
// character or not, so the opening boundary is written for both.
#define TOVI_EMAIL_REST R"([A-Za-z0-9._%+\-]*@[A-Za-z0-9\-]+(?:\.[A-Za-z0-9\-]+)*\.[A-Za-z]{2,})"
constexpr std::string_view email =
    R"((?:{start}(?P<m>[A-Za-z0-9_])" TOVI_EMAIL_REST R"()|{after}(?P<m_2>[.%+\-])" TOVI_EMAIL_REST R"()){end})";
constexpr std::string_view long_hex = R"({start}(?P<m>[0-9a-fA-F]{32,}){end})";
constexpr std::string_view mixed_token = R"([A-Za-z0-9_\-+=]{20,})";

#undef TOVI_EMAIL_REST
#undef TOVI_SINGLE_QUOTED
#undef TOVI_DOUBLE_QUOTED
#undef TOVI_KEY

bool always(std::string_view, std::string_view) { return true; }

bool equals_ignoring_ascii_case(std::string_view text, std::string_view lower_word) {
  if (text.size() != lower_word.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (url::ascii_lower(text[i]) != lower_word[i]) return false;
  }
  return true;
}

// Keeps "Authorization: Bearer [redacted]" whole: the credential is already hidden by the
// bearer or basic rule, and this rule would otherwise take the scheme word (or, quoted, the
// scheme word and "[redacted]") as the value. Only a value that is just that is kept:
// "password=hunter2=bearer" is a secret that merely ends in one.
bool key_value_rule_applies(std::string_view, std::string_view value) {
  for (const std::string_view scheme : {"bearer", "basic"}) {
    const std::string_view word = value.substr(0, scheme.size());
    const std::string_view rest = value.substr(word.size());
    if (equals_ignoring_ascii_case(word, scheme) && (rest.empty() || rest == " [redacted]")) return false;
  }
  return true;
}

// Long runs are hidden only when they mix upper case, lower case and digits, so long
// words and snake_case names stay readable.
bool mixed_token_rule_applies(std::string_view match, std::string_view) {
  bool upper = false, lower = false, digit = false;
  for (const char c : match) {
    upper = upper || (c >= 'A' && c <= 'Z');
    lower = lower || (c >= 'a' && c <= 'z');
    digit = digit || (c >= '0' && c <= '9');
  }
  return upper && lower && digit;
}

// A named part of a pattern: the indices of the group with that name and of its stand-ins
// in other alternatives; at most one of them takes part in a match.
using Group = std::vector<int>;

// A replacement template, split into literal text and group references ("${name}").
struct Piece {
  std::string literal;
  Group group;  // empty for literal text
};

// Given the match and its value: the text after the last referenced group.
using Predicate = bool (*)(std::string_view match, std::string_view value);

struct RedactionRule {
  std::unique_ptr<RE2> pattern;
  std::vector<Piece> replacement;
  Predicate applies;
  Group match;                // the match proper: the whole match, or "m" where a boundary is written out
  Group value_after;          // the last referenced group; none: the value is the match
  int groups = 1;             // submatches to ask for
  bool looks_behind = false;  // consumes the code point before the match
};

constexpr int max_groups = 5;

[[noreturn]] void fail_build() {
  std::fputs("a redaction pattern compiles\n", stderr);
  std::abort();
}

void replace_all(std::string& text, std::string_view placeholder, std::string_view with) {
  for (auto at = text.find(placeholder); at != std::string::npos; at = text.find(placeholder, at + with.size()))
    text.replace(at, placeholder.size(), with);
}

// The pattern with its boundary placeholders as RE2's \b, or written out with Unicode's
// word characters. The classes ignore (?i): case folding would add nothing to them, and
// they must stay exact complements.
std::string with_boundaries(std::string pattern, bool unicode) {
  const std::string word = unicode ? "(?-i:" + word_character_class() + ")" : "\\b";
  const std::string non_word = unicode ? "(?-i:" + non_word_character_class() + ")" : "";
  replace_all(pattern, "{start}", unicode ? "(?:\\A|" + non_word + ")" : word);
  replace_all(pattern, "{after}", word);
  replace_all(pattern, "{end}", unicode ? "(?:" + non_word + "|\\z)" : word);
  return pattern;
}

// The group called `name` and those called `name` followed by "_" and a number.
Group named_group(const RE2& re, const std::string& name) {
  Group group;
  for (const auto& [found, index] : re.NamedCapturingGroups()) {
    const bool stand_in = found.size() > name.size() + 1 && found.starts_with(name + "_") &&
                          found.find_first_not_of("0123456789", name.size() + 1) == std::string::npos;
    if (found == name || stand_in) group.push_back(index);
  }
  if (group.empty() || *std::max_element(group.begin(), group.end()) >= max_groups) fail_build();
  return group;
}

struct RuleText {
  std::string_view pattern;
  std::string_view replacement;
  Predicate applies;
};

RedactionRule make_rule(const RuleText& text, bool unicode) {
  RE2::Options options;
  options.set_log_errors(false);
  auto re = std::make_unique<RE2>(with_boundaries(expand_space(text.pattern), unicode), options);
  if (!re->ok()) fail_build();

  RedactionRule rule{nullptr, {}, text.applies, {0}, {}};
  rule.looks_behind = unicode && (text.pattern.find("{start}") != std::string_view::npos ||
                                  text.pattern.find("{after}") != std::string_view::npos);
  std::string_view replacement = text.replacement;
  if (re->NamedCapturingGroups().contains("m")) rule.match = named_group(*re, "m");
  while (!replacement.empty()) {
    const auto ref = replacement.find("${");
    if (ref == std::string_view::npos) {
      rule.replacement.push_back({std::string(replacement), {}});
      break;
    }
    if (ref > 0) rule.replacement.push_back({std::string(replacement.substr(0, ref)), {}});
    const auto close = replacement.find('}', ref);
    if (close == std::string_view::npos) fail_build();
    rule.value_after = named_group(*re, std::string(replacement.substr(ref + 2, close - ref - 2)));
    rule.replacement.push_back({{}, rule.value_after});
    replacement.remove_prefix(close + 1);
  }
  for (const int index : rule.match) rule.groups = std::max(rule.groups, index + 1);
  for (const Piece& piece : rule.replacement)
    for (const int index : piece.group) rule.groups = std::max(rule.groups, index + 1);
  rule.pattern = std::move(re);
  return rule;
}

// The eleven rules, in the order they run; each sees what the earlier ones left.
constexpr RuleText rule_texts[] = {
    {url_userinfo, "${scheme}[redacted]@", always},
    {cookie_header, "${name}${sep}[redacted]", always},
    {bearer, "${scheme} [redacted]", always},
    {basic, "${scheme} [redacted]", always},
    {quoted_key_value, "${name}${sep}[redacted]", always},
    {key_value, "${name}${sep}[redacted]", key_value_rule_applies},
    {query_parameter, "${name}[redacted]", always},
    {token_shapes, "[redacted]", always},
    {email, "[email]", always},
    {long_hex, "[redacted]", always},
    {mixed_token, "[redacted]", mixed_token_rule_applies},
};

// The rules, and all of them in one set that tells in a single scan which could match:
// most messages match none, and one scan costs less than eleven searches.
struct RuleSet {
  std::vector<RedactionRule> rules;
  std::unique_ptr<RE2::Set> screen;
};

using Candidates = std::uint32_t;  // bit i: rule i may match
static_assert(std::size(rule_texts) <= 32);
constexpr Candidates every_rule = ~Candidates{0};

RuleSet redaction_rules(bool unicode) {
  RuleSet set;
  RE2::Options options;
  options.set_log_errors(false);
  set.screen = std::make_unique<RE2::Set>(options, RE2::UNANCHORED);
  for (const RuleText& text : rule_texts) {
    set.rules.push_back(make_rule(text, unicode));
    if (set.screen->Add(set.rules.back().pattern->pattern(), nullptr) < 0) fail_build();
  }
  if (!set.screen->Compile()) set.screen.reset();
  return set;
}

// The rules whose first search in `text` would find a match; every rule when the set
// cannot tell (its automaton out of memory), so a rule is never skipped on a guess.
Candidates candidates(const RuleSet& set, std::string_view text, std::vector<int>& found) {
  if (!set.screen) return every_rule;
  found.clear();
  RE2::Set::ErrorInfo error{RE2::Set::kNoError};
  if (!set.screen->Match(text, &found, &error)) return error.kind == RE2::Set::kNoError ? 0 : every_rule;
  Candidates bits = 0;
  for (const int index : found) bits |= Candidates{1} << index;
  return bits;
}

// The rules for text that is all ASCII, and those for any other text, each built on first
// use under a one-time guard: the second set's Unicode classes make it several times
// slower to build, and many processes never log a character outside ASCII.
const RuleSet& rules(bool unicode) {
  if (unicode) {
    static const Immortal<RuleSet> built(redaction_rules(true));
    return built.value;
  }
  static const Immortal<RuleSet> built(redaction_rules(false));
  return built.value;
}

bool is_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// The part of `group` that took part in the match; null data if none did.
re2::StringPiece taken(const Group& group, const std::array<re2::StringPiece, max_groups>& m) {
  for (const int index : group)
    if (m[index].data() != nullptr) return m[index];
  return {};
}

// Where the code point before byte offset `at` of well-formed UTF-8 `text` starts.
std::size_t code_point_before(std::string_view text, std::size_t at) {
  if (at == 0) return 0;
  --at;
  while (at > 0 && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) --at;
  return at;
}

// Replaces the matches of one rule in `text`, writing into `out`. Each search resumes at
// the end of the previous match (reaching back one code point for a rule that looks
// behind), so replaced or refused text is never searched again and the whole pass is one
// scan. Returns false, leaving `out` alone, when nothing was replaced.
bool apply(const RedactionRule& rule, std::string_view text, std::string& out) {
  std::array<re2::StringPiece, max_groups> m;
  std::size_t pos = 0;  // where the next match may start
  std::size_t copied = 0;
  bool changed = false;
  while (pos <= text.size()) {
    const std::size_t from = rule.looks_behind ? code_point_before(text, pos) : pos;
    if (!rule.pattern->Match(text, from, text.size(), RE2::UNANCHORED, m.data(), rule.groups)) break;
    const re2::StringPiece found = taken(rule.match, m);
    const std::string_view match(found.data(), found.size());
    const std::size_t start = static_cast<std::size_t>(match.data() - text.data());
    const std::size_t end = start + match.size();
    std::string_view value = match;
    if (const re2::StringPiece before = taken(rule.value_after, m); before.data() != nullptr) {
      const char* value_start = before.data() + before.size();
      value = std::string_view(value_start, static_cast<std::size_t>(match.data() + match.size() - value_start));
    }
    if (rule.applies(match, value)) {
      if (!changed) {
        out.clear();
        out.reserve(text.size() + 16);
        changed = true;
      }
      out.append(text.substr(copied, start - copied));
      for (const Piece& piece : rule.replacement) {
        if (piece.group.empty()) {
          out += piece.literal;
        } else {
          const re2::StringPiece part = taken(piece.group, m);
          out.append(part.data(), part.size());
        }
      }
      copied = end;
    }
    pos = end > start ? end : end + 1;  // none of the patterns matches empty; never loop
  }
  if (changed) out.append(text.substr(copied));
  return changed;
}

// Runs every rule. The result views `message` when nothing changed, else `storage`.
std::string_view redact_into(std::string_view message, std::string& storage) {
  std::string current;
  std::string next;
  std::string_view text = message;
  if (!is_valid_utf8(message)) {
    current = to_valid_utf8(message);
    text = current;
  }
  const RuleSet& set = rules(!is_ascii(text));
  std::vector<int> found;
  Candidates may_match = candidates(set, text, found);
  for (std::size_t i = 0; i < set.rules.size() && may_match != 0; ++i) {
    if ((may_match & (Candidates{1} << i)) == 0) continue;
    if (apply(set.rules[i], text, next)) {
      current.swap(next);
      text = current;
      // A replacement can make or break a later rule's match: ask again of the new text.
      may_match = candidates(set, text, found) & ~((Candidates{2} << i) - 1);
    }
  }
  if (text.data() == message.data()) return message;
  storage = std::move(current);
  return storage;
}

}  // namespace

std::string_view redact_message(std::string_view message, const std::optional<std::string>& mask,
                                std::string& storage) {
  std::string_view text = redact_into(message, storage);
  if (!mask || mask->empty() || text.find(*mask) == std::string_view::npos) return text;
  std::string masked;
  masked.reserve(text.size());
  std::size_t from = 0;
  for (auto at = text.find(*mask); at != std::string_view::npos; at = text.find(*mask, from)) {
    masked.append(text.substr(from, at - from));
    masked += '~';
    from = at + mask->size();
  }
  masked.append(text.substr(from));
  storage = std::move(masked);
  return storage;
}

std::string redact_message(std::string_view message, const std::optional<std::string>& mask) {
  std::string storage;
  return std::string(redact_message(message, mask, storage));
}

std::string redact(std::string_view message) { return redact_message(message, std::nullopt); }

}  // namespace tovi::logging
