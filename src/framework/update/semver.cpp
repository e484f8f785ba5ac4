#include "framework/update/semver.h"

#include <charconv>
#include <fmt/format.h>

namespace tovi::framework {
namespace {

bool is_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool is_identifier_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

// A numeric part: digits, no leading zero, fits 64 bits.
Result<std::uint64_t> parse_number(std::string_view s, std::string_view whole) {
  if (!is_digits(s) || (s.size() > 1 && s[0] == '0')) {
    return fail(ErrorCode::failed, fmt::format("invalid version \"{}\"", whole));
  }
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc() || end != s.data() + s.size()) {
    return fail(ErrorCode::failed, fmt::format("invalid version \"{}\"", whole));
  }
  return value;
}

Result<std::vector<std::string>> parse_identifiers(std::string_view s, bool numeric_rule, std::string_view whole) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (true) {
    std::size_t dot = s.find('.', start);
    std::string_view id = s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (id.empty()) return fail(ErrorCode::failed, fmt::format("invalid version \"{}\"", whole));
    for (char c : id) {
      if (!is_identifier_char(c)) return fail(ErrorCode::failed, fmt::format("invalid version \"{}\"", whole));
    }
    // Numeric pre-release identifiers must not have leading zeros.
    if (numeric_rule && is_digits(id) && id.size() > 1 && id[0] == '0') {
      return fail(ErrorCode::failed, fmt::format("invalid version \"{}\"", whole));
    }
    out.emplace_back(id);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return out;
}

std::strong_ordering compare_identifier(const std::string& a, const std::string& b) {
  bool an = is_digits(a), bn = is_digits(b);
  if (an && bn) {
    if (a.size() != b.size()) return a.size() <=> b.size();  // no leading zeros
    return a.compare(b) <=> 0;
  }
  if (an) return std::strong_ordering::less;
  if (bn) return std::strong_ordering::greater;
  return a.compare(b) <=> 0;
}

std::strong_ordering compare_pre_release(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  if (a.empty() || b.empty()) return a.empty() <=> b.empty();  // none ranks above any
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
    if (auto c = compare_identifier(a[i], b[i]); c != 0) return c;
  }
  return a.size() <=> b.size();
}

std::string joined(const std::vector<std::string>& identifiers) {
  std::string text;
  for (std::size_t i = 0; i < identifiers.size(); ++i) text += (i == 0 ? "" : ".") + identifiers[i];
  return text;
}

}  // namespace

Result<SemVer> SemVer::parse(std::string_view text) {
  SemVer v;
  std::string_view rest = text;
  if (auto plus = rest.find('+'); plus != std::string_view::npos) {
    auto build = parse_identifiers(rest.substr(plus + 1), false, text);
    if (!build) return tl::unexpected(build.error());
    v.build = std::move(*build);
    rest = rest.substr(0, plus);
  }
  if (auto dash = rest.find('-'); dash != std::string_view::npos) {
    auto pre = parse_identifiers(rest.substr(dash + 1), true, text);
    if (!pre) return tl::unexpected(pre.error());
    v.pre = std::move(*pre);
    rest = rest.substr(0, dash);
  }
  std::uint64_t* parts[] = {&v.major, &v.minor, &v.patch};
  for (int i = 0; i < 3; ++i) {
    std::size_t dot = rest.find('.');
    if ((i < 2) == (dot == std::string_view::npos)) {
      return fail(ErrorCode::failed, fmt::format("invalid version \"{}\"", text));
    }
    auto n = parse_number(rest.substr(0, dot), text);
    if (!n) return tl::unexpected(n.error());
    *parts[i] = *n;
    rest = i < 2 ? rest.substr(dot + 1) : std::string_view{};
  }
  return v;
}

std::string SemVer::to_string() const {
  std::string s = fmt::format("{}.{}.{}", major, minor, patch);
  if (!pre.empty()) s += "-" + joined(pre);
  if (!build.empty()) s += "+" + joined(build);
  return s;
}

std::strong_ordering operator<=>(const SemVer& a, const SemVer& b) {
  if (auto c = a.major <=> b.major; c != 0) return c;
  if (auto c = a.minor <=> b.minor; c != 0) return c;
  if (auto c = a.patch <=> b.patch; c != 0) return c;
  if (auto c = compare_pre_release(a.pre, b.pre); c != 0) return c;
  // The empty text (no metadata) sorts first.
  return joined(a.build) <=> joined(b.build);
}

}  // namespace tovi::framework
