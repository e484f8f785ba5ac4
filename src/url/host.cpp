/*
 * Parses the host part of a URL and writes its normalized form. parse_host_into picks the route:
 * brackets mean IPv6, a host of a non-special scheme is kept opaque, and anything else goes to
 * parse_domain. There escapes are decoded, non-ASCII names are mapped through ICU, and a result
 * whose last label looks numeric must then be a valid IPv4 address. Addresses are parsed to
 * numbers and serialized again, so different spellings of one address come out the same. Failure
 * is an empty optional throughout the parsers, with no reason given.
 */
#include "url/host.h"

#include <unicode/uidna.h>

#include <algorithm>
#include <array>
#include <iterator>
#include <cstdint>
#include <memory>

#include "url/encoding.h"

namespace tovi::url::detail {

namespace {

constexpr std::array<bool, 256> make_forbidden(bool domain) {
  std::array<bool, 256> t{};
  // The explicit length is needed because the list starts with a NUL, which would otherwise end it
  // at once.
  for (char c : std::string_view("\0\t\n\r #/:<>?@[\\]^|", 17)) t[static_cast<unsigned char>(c)] = true;
  if (domain) {
    for (int c = 0; c < 0x20; ++c) t[c] = true;
    // '%' is barred from domains alone: they are decoded first, so one that remains is not an
    // escape, while opaque hosts keep theirs.
    t['%'] = true;
    t[0x7F] = true;
  }
  return t;
}
constexpr auto forbidden_host = make_forbidden(false);
constexpr auto forbidden_domain = make_forbidden(true);

// ---- IPv6 ----------------------------------------------------------------

using Ipv6 = std::array<std::uint16_t, 8>;

// Reads the text between the brackets. piece is the next slot to fill, and compress is the slot
// after the "::", or -1 while none has been seen; pieces after the "::" are first stored too far
// left and moved at the end.
std::optional<Ipv6> parse_ipv6(std::string_view in) {
  Ipv6 address{};
  int piece = 0;
  int compress = -1;
  std::size_t p = 0;
  const std::size_t n = in.size();
  // Returns -1 past the end, so lookahead needs no separate bounds checks.
  auto at = [&](std::size_t i) -> int { return i < n ? static_cast<unsigned char>(in[i]) : -1; };

  if (at(p) == ':') {
    if (at(p + 1) != ':') return std::nullopt;
    p += 2;
    // Skipping one slot makes "::" stand for at least one zero piece.
    compress = ++piece;
  }
  while (at(p) != -1) {
    // Eight slots are filled and input remains, so the address is too long.
    if (piece == 8) return std::nullopt;
    if (at(p) == ':') {
      // A second "::" would leave the number of zeros in each gap undecided.
      if (compress != -1) return std::nullopt;
      ++p;
      compress = ++piece;
      continue;
    }
    unsigned value = 0;
    int length = 0;
    // Stops after four digits; a fifth is then neither ':' nor the end and fails below.
    while (length < 4 && at(p) != -1 && is_ascii_hex(static_cast<unsigned char>(at(p)))) {
      value = value * 0x10 + hex_value(static_cast<unsigned char>(at(p)));
      ++p;
      ++length;
    }
    if (at(p) == '.') {
      // An embedded IPv4 address fills the last two pieces.
      if (length == 0) return std::nullopt;
      // The digits just read were taken as hex, so the scan goes back to read them again as
      // decimal.
      p -= length;
      // Four decimal numbers need two free slots, so slot 6 is the last possible start.
      if (piece > 6) return std::nullopt;
      int numbers_seen = 0;
      while (at(p) != -1) {
        int ipv4_piece = -1;
        if (numbers_seen > 0) {
          // A dot is required between numbers and refused after the fourth, so "1.2.3.4." fails.
          if (at(p) == '.' && numbers_seen < 4)
            ++p;
          else
            return std::nullopt;
        }
        if (at(p) == -1 || !is_ascii_digit(static_cast<unsigned char>(at(p)))) return std::nullopt;
        while (at(p) != -1 && is_ascii_digit(static_cast<unsigned char>(at(p)))) {
          const int number = at(p) - '0';
          if (ipv4_piece == -1)
            ipv4_piece = number;
          else if (ipv4_piece == 0)
            return std::nullopt;
          else
            ipv4_piece = ipv4_piece * 10 + number;
          if (ipv4_piece > 255) return std::nullopt;
          ++p;
        }
        // Two numbers share a slot: 192 and 168 give 0xC0 * 0x100 + 0xA8 = 0xC0A8.
        address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return std::nullopt;
      break;
    }
    if (at(p) == ':') {
      ++p;
      // A single ':' at the end promises a piece that does not follow.
      if (at(p) == -1) return std::nullopt;
    } else if (at(p) != -1) {
      return std::nullopt;
    }
    address[piece] = static_cast<std::uint16_t>(value);
    ++piece;
  }
  if (compress != -1) {
    // Moves the pieces behind the gap to the right end. "1::2" has 1 in slot 0 and 2 in slot 2,
    // with compress 2 and piece 3; one swap puts the 2 into slot 7 and leaves zeros between.
    int swaps = piece - compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[piece], address[compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return std::nullopt;
  }
  return address;
}

void serialize_ipv6(const Ipv6& a, std::string& out) {
  // The first longest run of two or more zero pieces becomes "::".
  int compress = -1, best = 1;
  for (int i = 0; i < 8;) {
    if (a[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && a[j] == 0) ++j;
    // The strict comparison keeps the earlier of two equally long runs, and best starting at 1
    // leaves a single zero piece written out.
    if (j - i > best) {
      best = j - i;
      compress = i;
    }
    i = j;
  }
  static constexpr char hex[] = "0123456789abcdef";
  out.push_back('[');
  for (int i = 0; i < 8; ++i) {
    if (i == compress) {
      // After an earlier piece one ':' is already there, so one more completes the "::"; at the
      // start both are needed. Pieces 1,0,0,0,0,0,0,2 give "[1::2]".
      out.append(i == 0 ? "::" : ":");
      i += best - 1;
      continue;
    }
    const unsigned v = a[i];
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
      const unsigned d = (v >> shift) & 0xF;
      // Leading zeros are dropped, but the last digit is written regardless, so a zero piece
      // prints as "0".
      if (d != 0 || started || shift == 0) {
        out.push_back(hex[d]);
        started = true;
      }
    }
    if (i != 7) out.push_back(':');
  }
  out.push_back(']');
}

// ---- IPv4 ----------------------------------------------------------------

// One dotted part in decimal, octal (leading 0) or hex (leading 0x); values
// saturate far above anything valid so overlong parts still fail cleanly.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view in) {
  if (in.empty()) return std::nullopt;
  unsigned radix = 10;
  // A bare "0x" passes with the value 0, since no digits are left to reject.
  if (in.size() >= 2 && in[0] == '0' && (in[1] == 'x' || in[1] == 'X')) {
    in.remove_prefix(2);
    radix = 16;
  } else if (in.size() >= 2 && in[0] == '0') {
    in.remove_prefix(1);
    radix = 8;
  }
  std::uint64_t value = 0;
  for (char ch : in) {
    const auto c = static_cast<unsigned char>(ch);
    unsigned d;
    if (radix == 16) {
      if (!is_ascii_hex(c)) return std::nullopt;
      d = static_cast<unsigned>(hex_value(c));
    } else {
      if (!is_ascii_digit(c)) return std::nullopt;
      d = c - '0';
      // Digits 8 and 9 fail in octal, so "08" is not a number.
      if (d >= radix) return std::nullopt;
    }
    value = value * radix + d;
    // Clamping on each digit keeps the next multiplication from wrapping; 2^40 is still above any
    // limit parse_ipv4 accepts.
    if (value > (std::uint64_t{1} << 40)) value = std::uint64_t{1} << 40;
  }
  return value;
}

// Decides whether a domain has to be read as IPv4. True does not mean the address is valid: a host
// that passes here and fails parse_ipv4 is rejected rather than kept as a name.
bool ends_in_number(std::string_view s) {
  if (!s.empty() && s.back() == '.') {
    s.remove_suffix(1);
    if (s.empty()) return false;  // "." alone is one label and an empty one
  }
  const std::size_t dot = s.rfind('.');
  const std::string_view last = dot == std::string_view::npos ? s : s.substr(dot + 1);
  // Only digits or "0x" with hex digits can be a number: "com" ends here.
  const auto tail = static_cast<unsigned char>(last.empty() ? '\0' : last.back());
  if (!is_ascii_hex(tail) && tail != 'x' && tail != 'X') return false;
  bool digits = true;
  for (char c : last) digits = digits && is_ascii_digit(static_cast<unsigned char>(c));
  // Decimal-looking labels count even if they are bad octal, so "a.09" is refused as a broken
  // address.
  if (digits) return true;
  return parse_ipv4_number(last).has_value();
}

// Accepts one to four parts, where the last part fills the bytes the others leave. "127.1" gives
// 127 << 24 plus 1, which is 127.0.0.1.
std::optional<std::uint32_t> parse_ipv4(std::string_view in) {
  if (!in.empty() && in.back() == '.') in.remove_suffix(1);
  std::array<std::uint64_t, 4> numbers{};
  std::size_t count = 0;
  while (true) {
    const std::size_t dot = in.find('.');
    const std::string_view part = in.substr(0, dot);
    // Tested before the part is stored, so a fifth one cannot overrun the array.
    if (count == 4) return std::nullopt;
    const auto number = parse_ipv4_number(part);
    if (!number) return std::nullopt;
    numbers[count++] = *number;
    if (dot == std::string_view::npos) break;
    in.remove_prefix(dot + 1);
  }
  for (std::size_t i = 0; i + 1 < count; ++i)
    if (numbers[i] > 255) return std::nullopt;
  const std::uint64_t last = numbers[count - 1];
  // The limit depends on the count: 256 with four parts, 2^24 with two, and 2^32 with one.
  if (last >= (std::uint64_t{1} << (8 * (5 - count)))) return std::nullopt;
  std::uint64_t ipv4 = last;
  for (std::size_t i = 0; i + 1 < count; ++i) ipv4 += numbers[i] << (8 * (3 - i));
  return static_cast<std::uint32_t>(ipv4);
}

void serialize_ipv4(std::uint32_t v, std::string& out) {
  for (int shift = 24; shift >= 0; shift -= 8) {
    const unsigned b = (v >> shift) & 0xFF;
    if (b >= 100) out.push_back(static_cast<char>('0' + b / 100));
    // The tens digit is taken modulo 10, so 105 writes its inner zero.
    if (b >= 10) out.push_back(static_cast<char>('0' + b / 10 % 10));
    out.push_back(static_cast<char>('0' + b % 10));
    if (shift) out.push_back('.');
  }
}

// ---- domains -------------------------------------------------------------

struct IdnaCloser {
  void operator()(UIDNA* p) const { uidna_close(p); }
};

const UIDNA* uts46() {
  // The URL Standard's options: CheckBidi, CheckJoiners, nontransitional, and
  // not strict (no STD3 rules, no hyphen or DNS length checks; those errors are
  // masked out below). An ICU UIDNA object is immutable and safe to share.
  static const std::unique_ptr<UIDNA, IdnaCloser> idna = [] {
    UErrorCode status = U_ZERO_ERROR;
    UIDNA* p = uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII |
                                   UIDNA_NONTRANSITIONAL_TO_UNICODE,
                               &status);
    // A failed open is cached as null for the life of the process; unicode_to_ascii then refuses
    // non-ASCII domains.
    return std::unique_ptr<UIDNA, IdnaCloser>(U_SUCCESS(status) ? p : nullptr);
  }();
  return idna.get();
}

constexpr std::uint32_t ignored_idna_errors = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                              UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                              UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;

// ICU's IDNA data can lag the current UTS #46 mapping table; these are the code
// points whose mapping changed since (sorted by code point).
struct IdnaUpdate {
  char32_t code_point;
  const char* replacement;
};
constexpr IdnaUpdate idna_updates[] = {
#include "url/idna_updates.inc"
};

// Decodes the code point at s[i] of valid UTF-8 and moves i past it.
char32_t next_code_point(std::string_view s, std::size_t& i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return s[i++];
  const std::size_t len = b0 >= 0xF0 ? 4 : b0 >= 0xE0 ? 3 : 2;
  // The shift strips the length bits of the lead byte. For C3 A9, 0xC3 & 0x1F is 3, and 3 << 6 |
  // 0x29 gives U+00E9.
  char32_t cp = b0 & (0x7F >> len);
  for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  i += len;
  return cp;
}

// Applies idna_updates to valid UTF-8; false (and `out` untouched) when none applies.
bool apply_idna_updates(std::string_view domain, std::string& out) {
  bool changed = false;
  std::size_t run = 0;
  for (std::size_t i = 0; i < domain.size();) {
    const std::size_t at = i;
    const char32_t cp = next_code_point(domain, i);
    // The table is sorted, so anything below its first entry is skipped without a search.
    if (cp < idna_updates[0].code_point) continue;
    const auto* hit = std::lower_bound(std::begin(idna_updates), std::end(idna_updates), cp,
                                       [](const IdnaUpdate& u, char32_t c) { return u.code_point < c; });
    if (hit == std::end(idna_updates) || hit->code_point != cp) continue;
    if (!changed) out.reserve(domain.size());
    changed = true;
    // Copies the untouched bytes before the match; at is where the replaced code point begins and
    // i where the next one does.
    out.append(domain.data() + run, at - run);
    out.append(hit->replacement);
    run = i;
  }
  if (changed) out.append(domain.data() + run, domain.size() - run);
  return changed;
}

bool unicode_to_ascii(std::string_view domain, std::string& out) {
  if (!is_valid_utf8(domain)) return false;  // would decode to U+FFFD, which UTS #46 disallows
  std::string updated;
  // domain now views updated, which stays alive until the function returns.
  if (apply_idna_updates(domain, updated)) domain = updated;
  const UIDNA* idna = uts46();
  if (!idna) return false;
  if (domain.size() > 0x3FFFFFFF) return false;
  // A first guess at the output size. If it is too small, ICU reports the length it needs and the
  // second pass runs with exactly that.
  out.resize(domain.size() * 2 + 32);
  for (int attempt = 0; attempt < 2; ++attempt) {
    UErrorCode status = U_ZERO_ERROR;
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    const int32_t len = uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()),
                                               out.data(), static_cast<int32_t>(out.size()), &info, &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      out.resize(static_cast<std::size_t>(len));
      continue;
    }
    // A call can succeed and still report errors in info, so both are tested.
    if (U_FAILURE(status) || (info.errors & ~ignored_idna_errors) != 0) return false;
    out.resize(static_cast<std::size_t>(len));
    return true;
  }
  return false;
}

std::optional<HostKind> parse_domain(std::string_view input, std::string& out) {
  std::string decoded;
  std::string_view domain = input;
  // Escapes are decoded before everything else, so an escaped forbidden character such as "%2F" is
  // caught like a plain one.
  if (input.find('%') != std::string_view::npos) {
    append_percent_decoded(decoded, input);
    domain = decoded;
  }
  // UTS #46 maps ASCII to its lower case and nothing else, so an ASCII domain
  // is only lower-cased, its "xn--" labels included; one pass does that and the
  // check for forbidden code points.
  out.resize(domain.size());
  // Gathers the bits of all bytes; a set top bit afterwards means the domain was not pure ASCII.
  unsigned char high = 0;
  bool forbidden = false;
  for (std::size_t i = 0; i < domain.size(); ++i) {
    const auto c = static_cast<unsigned char>(domain[i]);
    high |= c;
    forbidden |= forbidden_domain[c];
    out[i] = static_cast<char>(ascii_lower(c));
  }
  if (high & 0x80) {
    out.clear();
    if (!unicode_to_ascii(domain, out)) return std::nullopt;
    // The mapping can remove or introduce forbidden characters, so the result found on the input
    // no longer counts.
    forbidden = false;  // judged on what ICU gives back
    for (char c : out) forbidden |= forbidden_domain[static_cast<unsigned char>(c)];
  }
  // Emptiness is tested here because mapping may leave nothing of a non-empty input.
  if (out.empty() || forbidden) return std::nullopt;
  // Works on the mapped text, so "0x7F.1" is lower-cased first and then becomes 127.0.0.1.
  if (ends_in_number(out)) {
    const auto v = parse_ipv4(out);
    if (!v) return std::nullopt;
    out.clear();
    serialize_ipv4(*v, out);
    return HostKind::ipv4;
  }
  return HostKind::domain;
}

}  // namespace

// out replaces earlier content on success. After a failure it may hold a partial result, because
// parse_domain writes to it before its checks are complete.
std::optional<HostKind> parse_host_into(std::string_view input, bool is_special, std::string& out) {
  // Tested before the scheme kind, so IPv6 literals work the same for special and non-special
  // URLs.
  if (!input.empty() && input.front() == '[') {
    if (input.size() < 2 || input.back() != ']') return std::nullopt;
    const auto address = parse_ipv6(input.substr(1, input.size() - 2));
    if (!address) return std::nullopt;
    out.clear();
    serialize_ipv6(*address, out);
    return HostKind::ipv6;
  }
  if (!is_special) {
    for (char c : input)
      if (forbidden_host[static_cast<unsigned char>(c)]) return std::nullopt;
    out.clear();
    // Printable ASCII stays as typed, case included; controls and non-ASCII bytes are escaped.
    append_percent_encoded(out, input, c0_control_set);
    return out.empty() ? HostKind::empty : HostKind::opaque;
  }
  // A special URL cannot have an empty host, whereas the branch above reports one as
  // HostKind::empty.
  if (input.empty()) return std::nullopt;
  return parse_domain(input, out);
}

}  // namespace tovi::url::detail

namespace tovi::url {

std::optional<std::string> parse_host(std::string_view input, bool is_special) {
  std::string clean;
  // Ill-formed input is repaired first, so an opaque host shows U+FFFD as "%EF%BF%BD" instead of
  // escaping the broken bytes. clean must outlive input, which views it from then on.
  if (!detail::is_valid_utf8(input)) {
    detail::append_utf8_sanitized(clean, input);
    input = clean;
  }
  std::string out;
  if (!detail::parse_host_into(input, is_special, out)) return std::nullopt;
  return out;
}

}  // namespace tovi::url
