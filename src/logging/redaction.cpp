#include "logging/redaction.h"

#include "logging/immortal.h"
#include "logging/utf8.h"
#include "logging/word_boundary.h"
#include "url/ascii.h"

#include <re2/re2.h>

#include <algorithm>
#include <array>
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
#define TOVI_KEY                                                                              \
  R"([A-Za-z0-9_.\-]*(?:api[_\-]?key|apikey|[_\-]key\b|secret|token|password|passwd|pwd|)" \
  R"(cookie|authorization|credential|private[_\-]?key|access[_\-]?key|session[_\-]?id))"    \
  R"([A-Za-z0-9_.\-]*)"

constexpr std::string_view url_userinfo = R"((?i)\b(?P<scheme>[a-z][a-z0-9+.\-]*://)[^\s/:@]+:[^\s/@]+@)";
constexpr std::string_view cookie_header = R"((?i)\b(?P<name>set-cookie|cookie)(?P<sep>\s*[:=]\s*)[^\r\n]+)";
constexpr std::string_view bearer = R"((?i)\b(?P<scheme>bearer)\s+[^\s\x22',;]+)";
constexpr std::string_view basic = R"(\b(?P<scheme>Basic)\s+[A-Za-z0-9+/]{12,}={0,2})";
constexpr std::string_view quoted_key_value =
    R"((?i)(?P<name>)" TOVI_KEY R"()(?P<sep>\s*=\s*)(?:"[^"\r\n]*"|'[^'\r\n]*'))";
constexpr std::string_view key_value =
    R"((?i)(?P<name>)" TOVI_KEY R"()(?P<sep>["']?\s*[:=]\s*["']?)[^\s"'&,;}\]\[][^\s"'&,;}\]]*)";
constexpr std::string_view query_parameter =
    R"((?i)(?P<name>[?&](?:code|state|code_verifier|sig|signature|key|auth)=)[^&\s#\x22']+)";
// Issuers' published prefixes, case-sensitive: OpenAI, Stripe (secret, restricted,
// publishable), GitHub (personal, OAuth, user-to-server, server-to-server, refresh),
// GitHub fine-grained, GitLab, Slack (bot, app, user, refresh, session, config), Slack
// app-level, AWS (long-term, temporary), Google API key, Google OAuth, npm, Hugging Face
// and JSON Web Tokens, whose header starts with {" and a letter.
constexpr std::string_view token_shapes =
    R"(\b(?:sk-[A-Za-z0-9_\-]{8,}|(?:sk|rk|pk)_(?:live|test)_[A-Za-z0-9]{8,})"
    R"(|gh[pousr]_[A-Za-z0-9]{20,}|github_pat_[A-Za-z0-9_]{20,}|glpat-[A-Za-z0-9_\-]{20,})"
    R"(|xox[baprse]-[A-Za-z0-9\-]{10,}|xapp-[A-Za-z0-9\-]{10,}|(?:AKIA|ASIA)[A-Z0-9]{16})"
    R"(|AIza[0-9A-Za-z_\-]{35}|ya29\.[0-9A-Za-z_\-]+|npm_[A-Za-z0-9]{36}|hf_[A-Za-z0-9]{30,})"
    R"(|eyJ[A-Za-z0-9_\-]+\.[A-Za-z0-9_\-]+\.[A-Za-z0-9_\-]*))";
constexpr std::string_view email = R"(\b[A-Za-z0-9._%+\-]+@[A-Za-z0-9\-]+(?:\.[A-Za-z0-9\-]+)*\.[A-Za-z]{2,}\b)";
constexpr std::string_view long_hex = R"(\b[0-9a-fA-F]{32,}\b)";
constexpr std::string_view mixed_token = R"([A-Za-z0-9_\-+=]{20,})";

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
// bearer or basic rule, and this rule would otherwise take the scheme word as the value.
// Only a value that is the scheme word itself is kept: "password=hunter2=bearer" is a
// secret that merely ends in one.
bool key_value_rule_applies(std::string_view, std::string_view value) {
  return !equals_ignoring_ascii_case(value, "bearer") && !equals_ignoring_ascii_case(value, "basic");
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

// A replacement template, split into literal text and group references ("${name}").
struct Piece {
  std::string literal;
  int group = -1;
};

// Given the whole match and its value: the text after the last referenced group.
using Predicate = bool (*)(std::string_view match, std::string_view value);

struct RedactionRule {
  std::unique_ptr<RE2> pattern;
  std::vector<Piece> replacement;
  Predicate applies;
  int groups;  // submatches to ask for: the whole match plus the referenced groups
  // The pattern's \b at its start or end, checked with Unicode word characters instead.
  bool leading_boundary = false;
  bool trailing_boundary = false;
};

constexpr int max_groups = 3;

[[noreturn]] void fail_build() {
  std::fputs("a redaction pattern compiles\n", stderr);
  std::abort();
}

// Takes a \b off the start (after an inline flag) and off the end of `pattern`.
std::string strip_boundaries(std::string_view pattern, bool& leading, bool& trailing) {
  std::string out(pattern);
  const std::size_t flags = out.starts_with("(?i)") ? 4 : 0;
  leading = out.compare(flags, 2, "\\b") == 0;
  if (leading) out.erase(flags, 2);
  trailing = out.size() >= 2 && out.ends_with("\\b") && !out.ends_with("\\\\b");
  if (trailing) out.resize(out.size() - 2);
  return out;
}

RedactionRule make_rule(std::string_view pattern, std::string_view replacement, Predicate applies) {
  RE2::Options options;
  options.set_log_errors(false);
  RedactionRule rule{nullptr, {}, applies, 1};
  const std::string bare = strip_boundaries(pattern, rule.leading_boundary, rule.trailing_boundary);
  auto re = std::make_unique<RE2>(expand_space(bare), options);
  if (!re->ok()) fail_build();

  const auto& names = re->NamedCapturingGroups();
  while (!replacement.empty()) {
    const auto ref = replacement.find("${");
    if (ref == std::string_view::npos) {
      rule.replacement.push_back({std::string(replacement), -1});
      break;
    }
    if (ref > 0) rule.replacement.push_back({std::string(replacement.substr(0, ref)), -1});
    const auto close = replacement.find('}', ref);
    if (close == std::string_view::npos) fail_build();
    const auto name = std::string(replacement.substr(ref + 2, close - ref - 2));
    const auto found = names.find(name);
    if (found == names.end() || found->second >= max_groups) fail_build();
    rule.replacement.push_back({{}, found->second});
    rule.groups = std::max(rule.groups, found->second + 1);
    replacement.remove_prefix(close + 1);
  }
  rule.pattern = std::move(re);
  return rule;
}

// The eleven rules, in the order they run; each sees what the earlier ones left.
std::vector<RedactionRule> redaction_rules() {
  std::vector<RedactionRule> rules;
  rules.push_back(make_rule(url_userinfo, "${scheme}[redacted]@", always));
  rules.push_back(make_rule(cookie_header, "${name}${sep}[redacted]", always));
  rules.push_back(make_rule(bearer, "${scheme} [redacted]", always));
  rules.push_back(make_rule(basic, "${scheme} [redacted]", always));
  rules.push_back(make_rule(quoted_key_value, "${name}${sep}[redacted]", always));
  rules.push_back(make_rule(key_value, "${name}${sep}[redacted]", key_value_rule_applies));
  rules.push_back(make_rule(query_parameter, "${name}[redacted]", always));
  rules.push_back(make_rule(token_shapes, "[redacted]", always));
  rules.push_back(make_rule(email, "[email]", always));
  rules.push_back(make_rule(long_hex, "[redacted]", always));
  rules.push_back(make_rule(mixed_token, "[redacted]", mixed_token_rule_applies));
  return rules;
}

const std::vector<RedactionRule>& rules() {
  static const Immortal<std::vector<RedactionRule>> built(redaction_rules());  // one-time guard
  return built.value;
}

// Replaces the matches of one rule in `text`, writing into `out`. Each search resumes at
// the end of the previous match, so replaced text is never searched again and the whole
// pass is one scan. Returns false, leaving `out` alone, when nothing was replaced.
bool apply(const RedactionRule& rule, std::string_view text, std::string& out) {
  std::array<re2::StringPiece, max_groups> m;
  std::size_t pos = 0;
  std::size_t copied = 0;
  bool changed = false;
  while (pos <= text.size() &&
         rule.pattern->Match(text, pos, text.size(), RE2::UNANCHORED, m.data(), rule.groups)) {
    const std::size_t start = static_cast<std::size_t>(m[0].data() - text.data());
    const std::size_t end = start + m[0].size();
    if ((rule.leading_boundary && !is_word_boundary(text, start)) ||
        (rule.trailing_boundary && !is_word_boundary(text, end))) {
      // No match may start before the next boundary: inside a run of word (or of
      // non-word) characters there is none.
      pos = next_word_boundary(text, start);
      continue;
    }
    const std::string_view match(m[0].data(), m[0].size());
    const char* value_start = rule.groups > 1 ? m[rule.groups - 1].data() + m[rule.groups - 1].size() : m[0].data();
    if (value_start == nullptr) value_start = m[0].data();
    const std::string_view value(value_start, static_cast<std::size_t>(m[0].data() + m[0].size() - value_start));
    if (rule.applies(match, value)) {
      if (!changed) {
        out.clear();
        out.reserve(text.size() + 16);
        changed = true;
      }
      out.append(text.substr(copied, start - copied));
      for (const Piece& piece : rule.replacement) {
        if (piece.group < 0) {
          out += piece.literal;
        } else {
          out.append(m[piece.group].data(), m[piece.group].size());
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
  for (const RedactionRule& rule : rules()) {
    if (apply(rule, text, next)) {
      current.swap(next);
      text = current;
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
