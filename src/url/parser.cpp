/*
 * Turns an input string and an optional base into a Url by running a state machine over the
 * cleaned input. parse() creates the Url in place and run() fills it, so a failed run drops
 * whatever was written. Some states look at a character or two to choose the next one; others take
 * a whole component, such as the authority or a path segment, in one go. The flags for special and
 * file schemes are shared by the states and the lambdas, so they have to be set before a host or
 * path is handled. Relative input copies parts of the base.
 */
#include "url/parser.h"

#include <algorithm>
#include <cstring>

#include "url/encoding.h"
#include "url/host.h"

namespace tovi::url {

namespace {

using namespace detail;

// What run() expects at its current index. A state that decides without using its character steps
// the index back, so that the next state sees the same one.
enum class State {
  scheme_start,
  scheme,
  no_scheme,
  special_relative_or_authority,
  path_or_authority,
  relative,
  relative_slash,
  special_authority_slashes,
  special_authority_ignore_slashes,
  authority,
  file,
  file_slash,
  file_host,
  path_start,
  path,
  opaque_path,
  query,
  fragment,
};

// Leading and trailing C0 controls and spaces are cut; tabs and newlines anywhere
// are dropped; ill-formed UTF-8 reads as U+FFFD. Only inputs that need one of the
// last two get a copy.
std::string_view clean_input(std::string_view input, std::string& storage) {
  // The result points into the caller's text or into `storage`, so both have to outlive it.
  std::size_t b = 0, e = input.size();
  while (b < e && static_cast<unsigned char>(input[b]) <= 0x20) ++b;
  while (e > b && static_cast<unsigned char>(input[e - 1]) <= 0x20) --e;
  input = input.substr(b, e - b);
  // Eight bytes at a time: the common input is clean and needs no copy.
  std::uint64_t high = 0, controls = 0;
  std::size_t i = 0;
  for (; i + 8 <= input.size(); i += 8) {
    const std::uint64_t w = load8(input.data() + i);
    // OR-ing keeps any top bit that was set, so a single test after the loops finds non-ASCII
    // bytes.
    high |= w;
    controls |= bytes_equal(w, '\t') | bytes_equal(w, '\n') | bytes_equal(w, '\r');
  }
  // The last size % 8 bytes go one at a time, since an eight-byte load would read past the end.
  for (; i < input.size(); ++i) {
    const auto c = static_cast<unsigned char>(input[i]);
    high |= c;
    controls |= c == '\t' || c == '\n' || c == '\r';
  }
  const bool has_tab_or_newline = controls != 0, has_non_ascii = (high & 0x8080808080808080ULL) != 0;
  // Valid non-ASCII text is still returned without a copy; pure ASCII skips the UTF-8 check.
  if (!has_tab_or_newline && (!has_non_ascii || is_valid_utf8(input))) return input;
  std::string sanitized;
  std::string_view text = input;
  // Repair comes before tabs are dropped, so that dropping one cannot join broken pieces: C3 09 A9
  // gives two U+FFFD, while removing the 09 first would leave C3 A9, a valid character.
  if (has_non_ascii && !is_valid_utf8(input)) {
    append_utf8_sanitized(sanitized, input);
    text = sanitized;
  }
  storage.reserve(text.size());
  for (char c : text)
    if (c != '\t' && c != '\n' && c != '\r') storage.push_back(c);
  return storage;
}

// Case-sensitive, so the scheme has to be lowercased first. Url::is_special() accepts the same
// schemes, and the two must change together.
bool is_special_scheme(std::string_view s) {
  switch (s.size()) {
    case 2: return s == "ws";
    case 3: return s == "ftp" || s == "wss";
    case 4: return s == "http" || s == "file";
    case 5: return s == "https";
    default: return false;
  }
}

// Accepts both "C:" and "C|"; the path state rewrites the second form to the first.
bool is_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_ascii_alpha(static_cast<unsigned char>(s[0])) && (s[1] == ':' || s[1] == '|');
}

bool is_normalized_windows_drive_letter(std::string_view s) {
  return is_windows_drive_letter(s) && s[1] == ':';
}

// The letter must stand alone or be followed by a delimiter: "C:/x" and "C|?q" count, "C:x" does
// not.
bool starts_with_windows_drive_letter(std::string_view s) {
  if (s.size() < 2 || !is_windows_drive_letter(s.substr(0, 2))) return false;
  if (s.size() == 2) return true;
  const char c = s[2];
  return c == '/' || c == '\\' || c == '?' || c == '#';
}

// Takes ".", "%2e" and "%2E"; setting bit 0x20 turns 'E' (0x45) into 'e' (0x65).
bool is_single_dot(std::string_view s) {
  return s == "." || (s.size() == 3 && s[0] == '%' && s[1] == '2' && (s[2] | 0x20) == 'e');
}

// The length picks the split: 2 is "..", 4 is one plain and one escaped dot such as ".%2e", 6 is
// two escaped dots.
bool is_double_dot(std::string_view s) {
  switch (s.size()) {
    case 2: return s == "..";
    case 4: return (s[0] == '.' && is_single_dot(s.substr(1))) || (s[3] == '.' && is_single_dot(s.substr(0, 3)));
    case 6: return is_single_dot(s.substr(0, 3)) && is_single_dot(s.substr(3));
    default: return false;
  }
}

}  // namespace

// With a null base, input that has no scheme of its own fails.
std::optional<Url> Parser::parse(std::string_view input, const Url* base) {
  std::optional<Url> result(std::in_place);  // built in place: one named result, no moves
  if (!run(input, base, *result)) result.reset();
  return result;
}

// On false, `url` may be half filled, which is why parse() resets it. The relative states use
// `base` without a null check, because the states leading to them have already made one.
bool Parser::run(std::string_view raw_input, const Url* base, Url& url) {
  // Declared out here because `in` and the views cut from it may point into this string until
  // run() returns.
  std::string storage;
  const std::string_view in = clean_input(raw_input, storage);
  const auto n = static_cast<std::ptrdiff_t>(in.size());
  // -1 stands for any index outside the input, so looking ahead needs no bounds check. Bytes come
  // out as 0 to 255 and cannot be mistaken for it.
  auto at = [&](std::ptrdiff_t i) -> int { return i >= 0 && i < n ? static_cast<unsigned char>(in[i]) : -1; };
  auto rest = [&](std::ptrdiff_t i) { return in.substr(static_cast<std::size_t>(std::min(i, n))); };

  // Both flags mirror url.scheme_ and have to change along with it.
  bool special = false;
  bool file_scheme = false;
  // A drive letter read as a file host ("file://C:") that the path state takes
  // over as its first segment.
  std::string_view pending_segment;

  auto set_scheme = [&](std::string_view s) {
    url.scheme_.assign(s);
    special = is_special_scheme(s);
    file_scheme = s == "file";
  };
  auto copy_authority = [&](const Url& b) {
    url.username_ = b.username_;
    url.password_ = b.password_;
    url.host_kind_ = b.host_kind_;
    url.host_ = b.host_;
    url.port_ = b.port_;
  };
  auto shorten_path = [&] {
    auto& segs = url.segments_;
    if (file_scheme && segs.size() == 1 && is_normalized_windows_drive_letter(segs[0])) return;
    if (!segs.empty()) segs.pop_back();
  };
  // Parses [begin, end) as the host (and the port after a ':' outside brackets).
  auto parse_host_and_port = [&](std::ptrdiff_t begin, std::ptrdiff_t end) -> bool {
    // The first colon outside brackets starts the port, so "[::1]:8080" is split after the "]".
    std::ptrdiff_t colon = -1;
    bool inside_brackets = false;
    for (std::ptrdiff_t i = begin; i < end; ++i) {
      const char c = in[i];
      if (c == '[') inside_brackets = true;
      else if (c == ']') inside_brackets = false;
      else if (c == ':' && !inside_brackets) {
        colon = i;
        break;
      }
    }
    const std::ptrdiff_t host_end = colon == -1 ? end : colon;
    if (host_end == begin && (special || colon != -1)) return false;
    const auto kind = detail::parse_host_into(in.substr(begin, host_end - begin), special, url.host_);
    if (!kind) return false;
    url.host_kind_ = *kind;
    if (colon == -1) return true;
    std::uint32_t port = 0;
    for (std::ptrdiff_t i = colon + 1; i < end; ++i) {
      const auto c = static_cast<unsigned char>(in[i]);
      if (!is_ascii_digit(c)) return false;
      port = port * 10 + (c - '0');
      // Checking after each digit keeps the value at 655359 or less, so it cannot overflow however
      // long the port is. Leading zeros do no harm: "00080" reads as 80.
      if (port > 65535) return false;
    }
    if (colon + 1 < end) {
      const auto def = default_port(url.scheme_);
      if (!def || *def != port) url.port_ = static_cast<std::uint16_t>(port);
    }
    return true;
  };
  auto is_authority_end = [&](int c) { return c == -1 || c == '/' || c == '?' || c == '#' || (special && c == '\\'); };

  State state = State::scheme_start;
  std::ptrdiff_t p = 0;
  // The ++p runs after each state. A state that sets p to end - 1 therefore hands the character at
  // end to the next state, and one that does --p hands over its own.
  for (;; ++p) {
    const int c = at(p);
    switch (state) {
      case State::scheme_start:
        if (c != -1 && is_ascii_alpha(static_cast<unsigned char>(c))) {
          state = State::scheme;
        } else {
          state = State::no_scheme;
          --p;
        }
        break;

      case State::scheme: {
        std::ptrdiff_t end = p;
        for (int e = at(end); e != -1 && (is_ascii_alpha(static_cast<unsigned char>(e)) ||
                                          is_ascii_digit(static_cast<unsigned char>(e)) || e == '+' || e == '-' || e == '.');
             e = at(++end)) {
        }
        p = end;
        // Nothing has been stored in `url` up to here, so text without the ':', such as "foo/bar",
        // can start over as a relative reference.
        if (at(p) == ':') {
          url.scheme_.resize(static_cast<std::size_t>(p));
          for (std::ptrdiff_t i = 0; i < p; ++i) url.scheme_[i] = static_cast<char>(ascii_lower(static_cast<unsigned char>(in[i])));
          special = is_special_scheme(url.scheme_);
          file_scheme = url.scheme_ == "file";
          if (file_scheme) {
            state = State::file;
          } else if (special && base && base->scheme_ == url.scheme_) {
            state = State::special_relative_or_authority;
          } else if (special) {
            state = State::special_authority_slashes;
          } else if (at(p + 1) == '/') {
            state = State::path_or_authority;
            // Steps onto the "/" just seen, so that the next state starts behind it.
            ++p;
          } else {
            url.opaque_path_ = true;
            state = State::opaque_path;
          }
        } else {
          state = State::no_scheme;
          p = -1;  // start over from the first code point
        }
        break;
      }

      case State::no_scheme:
        // An opaque path has no segments to resolve against, so such a base accepts a fragment and
        // nothing else: "#f" keeps its path and query.
        if (!base || (base->opaque_path_ && c != '#')) return false;
        if (base->opaque_path_) {
          set_scheme(base->scheme_);
          url.opaque_path_ = true;
          url.opaque_path_text_ = base->opaque_path_text_;
          url.query_ = base->query_;
          url.fragment_.emplace();
          state = State::fragment;
        } else {
          state = base->scheme_ == "file" ? State::file : State::relative;
          --p;
        }
        break;

      case State::special_relative_or_authority:
        // Two slashes start a new authority; anything else, a single slash included, is resolved
        // against the base.
        if (c == '/' && at(p + 1) == '/') {
          state = State::special_authority_ignore_slashes;
          ++p;
        } else {
          state = State::relative;
          --p;
        }
        break;

      case State::path_or_authority:
        if (c == '/') {
          state = State::authority;
        } else {
          state = State::path;
          --p;
        }
        break;

      case State::relative:
        set_scheme(base->scheme_);
        if (c == '/' || (special && c == '\\')) {
          state = State::relative_slash;
          break;
        }
        // Empty input ends in this state, with the base's authority, path and query but without
        // its fragment.
        copy_authority(*base);
        url.segments_ = base->segments_;
        url.query_ = base->query_;
        if (c == '?') {
          // Replaces the query just copied and creates the string that the query state appends to,
          // so a lone "?" gives a query that is present but empty.
          url.query_.emplace();
          state = State::query;
        } else if (c == '#') {
          url.fragment_.emplace();
          state = State::fragment;
        } else if (c != -1) {
          // A relative path replaces the base's query and last segment: "c" against "/a/b?q" gives
          // "/a/c".
          url.query_.reset();
          shorten_path();
          state = State::path;
          --p;
        }
        break;

      case State::relative_slash:
        if (special && (c == '/' || c == '\\')) {
          state = State::special_authority_ignore_slashes;
        } else if (c == '/') {
          state = State::authority;
        } else {
          copy_authority(*base);
          state = State::path;
          --p;
        }
        break;

      case State::special_authority_slashes:
        state = State::special_authority_ignore_slashes;
        if (c == '/' && at(p + 1) == '/')
          ++p;
        else
          --p;
        break;

      case State::special_authority_ignore_slashes:
        if (c != '/' && c != '\\') {
          state = State::authority;
          --p;
        }
        break;

      case State::authority: {
        // The whole authority at once: userinfo is everything before the last
        // "@" (earlier ones are encoded), split at its first ":".
        std::ptrdiff_t end = p;
        while (!is_authority_end(at(end))) ++end;
        std::ptrdiff_t host_begin = p;
        const auto authority = in.substr(static_cast<std::size_t>(p), static_cast<std::size_t>(end - p));
        const std::size_t at_sign = authority.rfind('@');
        if (at_sign != std::string_view::npos) {
          if (static_cast<std::ptrdiff_t>(at_sign) + 1 == end - p) return false;  // no host after "@"
          const auto userinfo = authority.substr(0, at_sign);
          const std::size_t colon = userinfo.find(':');
          // Without a colon, substr() gets npos as its length and the whole userinfo becomes the
          // username.
          append_percent_encoded(url.username_, userinfo.substr(0, colon), userinfo_set);
          if (colon != std::string_view::npos)
            append_percent_encoded(url.password_, userinfo.substr(colon + 1), userinfo_set);
          host_begin = p + static_cast<std::ptrdiff_t>(at_sign) + 1;
        }
        if (!parse_host_and_port(host_begin, end)) return false;
        state = State::path_start;
        p = end - 1;
        break;
      }

      case State::file:
        // Also reached without a scheme in the input, when the base is a file URL, so the scheme
        // is set here for both ways in.
        set_scheme("file");
        url.host_kind_ = HostKind::empty;
        url.host_.clear();
        if (c == '/' || c == '\\') {
          state = State::file_slash;
        } else if (base && base->scheme_ == "file") {
          url.host_kind_ = base->host_kind_;
          url.host_ = base->host_;
          url.segments_ = base->segments_;
          url.query_ = base->query_;
          if (c == '?') {
            url.query_.emplace();
            state = State::query;
          } else if (c == '#') {
            url.fragment_.emplace();
            state = State::fragment;
          } else if (c != -1) {
            url.query_.reset();
            if (!starts_with_windows_drive_letter(rest(p)))
              shorten_path();
            else
              url.segments_.clear();
            state = State::path;
            --p;
          }
        } else {
          state = State::path;
          --p;
        }
        break;

      case State::file_slash:
        if (c == '/' || c == '\\') {
          state = State::file_host;
        } else {
          if (base && base->scheme_ == "file") {
            url.host_kind_ = base->host_kind_;
            url.host_ = base->host_;
            if (!starts_with_windows_drive_letter(rest(p)) && !base->segments_.empty() &&
                is_normalized_windows_drive_letter(base->segments_[0]))
              url.segments_.push_back(base->segments_[0]);
          }
          state = State::path;
          --p;
        }
        break;

      case State::file_host: {
        std::ptrdiff_t end = p;
        for (int e = at(end); !(e == -1 || e == '/' || e == '\\' || e == '?' || e == '#'); e = at(++end)) {
        }
        const auto buffer = in.substr(static_cast<std::size_t>(p), static_cast<std::size_t>(end - p));
        if (is_windows_drive_letter(buffer)) {
          // "file://C:/x": the drive letter is the path's start, not a host.
          pending_segment = buffer;
          state = State::path;
        } else {
          if (!buffer.empty()) {
            const auto kind = detail::parse_host_into(buffer, true, url.host_);
            if (!kind) return false;
            url.host_kind_ = *kind;
            if (url.host_ == "localhost") {
              url.host_kind_ = HostKind::empty;
              url.host_.clear();
            }
          }
          state = State::path_start;
        }
        p = end - 1;
        break;
      }

      case State::path_start:
        if (special) {
          state = State::path;
          if (c != '/' && c != '\\') --p;
        } else if (c == '?') {
          url.query_.emplace();
          state = State::query;
        } else if (c == '#') {
          url.fragment_.emplace();
          state = State::fragment;
        } else if (c != -1) {
          state = State::path;
          if (c != '/') --p;
        }
        break;

      case State::path: {
        // One segment per run: up to the next "/" (or "\" when special), "?", "#" or the end.
        auto& segs = url.segments_;
        // Only a capacity hint, so it does no harm that slashes in the query are counted too.
        if (segs.capacity() == 0) {
          segs.reserve(segs.size() + 1 + count_either(rest(p), '/', '\\'));
        }
        std::ptrdiff_t end = p;
        for (int e = at(end); !(e == -1 || e == '/' || e == '?' || e == '#' || (special && e == '\\')); e = at(++end)) {
        }
        std::string& seg = segs.emplace_back();
        // file_host left p on the delimiter behind the drive letter, so the text appended below is
        // empty and the segment stays just the drive letter.
        if (!pending_segment.empty()) {
          seg.assign(pending_segment);
          pending_segment = {};
        }
        append_percent_encoded(seg, in.substr(static_cast<std::size_t>(p), static_cast<std::size_t>(end - p)), path_set);
        const int t = at(end);
        const bool slash = t == '/' || (special && t == '\\');
        // A dot segment at the end leaves an empty one, so the path still ends in a slash:
        // "/a/b/.." becomes "/a/", but "/a/b/../c" becomes "/a/c". After pop_back() `seg` dangles
        // and must not be used.
        if (is_double_dot(seg)) {
          segs.pop_back();
          shorten_path();
          if (!slash) segs.emplace_back();
        } else if (is_single_dot(seg)) {
          segs.pop_back();
          // A size of 1 means this is the path's first segment, the one place where "C|" is turned
          // into "C:".
          if (!slash) segs.emplace_back();
        } else if (file_scheme && segs.size() == 1 && is_windows_drive_letter(seg)) {
          seg[1] = ':';
        }
        // Leaves p on the separator for ++p to skip. After a final "/" this state runs once more
        // at the end of the input and adds an empty segment.
        p = end;
        if (t == '?') {
          url.query_.emplace();
          state = State::query;
        } else if (t == '#') {
          url.fragment_.emplace();
          state = State::fragment;
        }
        break;
      }

      case State::opaque_path: {
        std::ptrdiff_t end = p;
        for (int e = at(end); !(e == -1 || e == '?' || e == '#'); e = at(++end)) {
        }
        auto text = in.substr(static_cast<std::size_t>(p), static_cast<std::size_t>(end - p));
        // A space right before "?" or "#" is encoded, so the path never ends in one.
        const bool trailing_space = end < n && !text.empty() && text.back() == ' ';
        // Earlier spaces are handled like the rest of the text. The end of the input needs no such
        // care, as clean_input() has already cut the spaces there.
        if (trailing_space) text.remove_suffix(1);
        append_percent_encoded(url.opaque_path_text_, text, c0_control_set);
        if (trailing_space) url.opaque_path_text_.append("%20");
        p = end;
        if (at(end) == '?') {
          url.query_.emplace();
          state = State::query;
        } else if (at(end) == '#') {
          url.fragment_.emplace();
          state = State::fragment;
        }
        break;
      }

      case State::query: {
        // Only "#" ends a query; a further "?" is part of it. After a trailing "?" p equals n and
        // the query stays empty.
        const std::size_t hash = in.find('#', static_cast<std::size_t>(std::min(p, n)));
        const std::size_t end = hash == std::string_view::npos ? in.size() : hash;
        append_percent_encoded(*url.query_, in.substr(static_cast<std::size_t>(std::min(p, n)), end - std::min<std::size_t>(p, n)),
                               special ? special_query_set : query_set);
        p = static_cast<std::ptrdiff_t>(end);
        if (hash != std::string_view::npos) {
          url.fragment_.emplace();
          state = State::fragment;
        }
        break;
      }

      case State::fragment:
        // Takes everything that is left, later "#" characters included.
        append_percent_encoded(*url.fragment_, rest(p), fragment_set);
        p = n;
        break;
    }
    if (p >= n) break;
  }
  return true;
}

}  // namespace tovi::url
