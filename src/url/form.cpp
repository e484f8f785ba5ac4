/*
 * Converts between name/value pairs and the application/x-www-form-urlencoded text used for form
 * bodies. Both directions end in valid UTF-8, because ill-formed bytes are replaced rather than
 * rejected, so neither function reports an error. Pair order and duplicate names are preserved.
 */
#include <string>

#include "url/encoding.h"
#include "url/url.h"

namespace tovi::url {

namespace {

void append_form_encoded(std::string& out, std::string_view text) {
  // Valid text is encoded straight from the input; a repaired copy is made just for the rest.
  if (detail::is_valid_utf8(text)) {
    detail::append_percent_encoded(out, text, detail::form_set, true);
    return;
  }
  std::string clean;  // the serializer works on scalar values: ill-formed bytes become U+FFFD
  detail::append_utf8_sanitized(clean, text);
  detail::append_percent_encoded(out, clean, detail::form_set, true);
}

std::string form_decode_part(std::string_view part) {
  std::string plus_free;
  // '+' must be replaced before the escapes are decoded, or an escaped plus would turn into a
  // space: "a+b%2Bc" gives "a b+c".
  if (part.find('+') != std::string_view::npos) {
    plus_free.assign(part);
    for (char& c : plus_free)
      if (c == '+') c = ' ';
    // part now views plus_free, which therefore has to live until decoding is done.
    part = plus_free;
  }
  std::string bytes;
  bytes.reserve(part.size());
  detail::append_percent_decoded(bytes, part);
  // Checked after decoding, since escapes can join into one character or form ill-formed bytes.
  if (detail::is_valid_utf8(bytes)) return bytes;
  std::string text;
  detail::append_utf8_sanitized(text, bytes);
  return text;
}

}  // namespace

std::string form_urlencode(const FormPairs& pairs) {
  std::string out;
  bool first = true;
  for (const auto& [name, value] : pairs) {
    if (!first) out.push_back('&');
    first = false;
    append_form_encoded(out, name);
    out.push_back('=');
    append_form_encoded(out, value);
  }
  return out;
}

FormPairs form_urldecode(std::string_view input) {
  FormPairs pairs;
  while (!input.empty()) {
    const std::size_t amp = input.find('&');
    const std::string_view sequence = input.substr(0, amp);
    input = amp == std::string_view::npos ? std::string_view{} : input.substr(amp + 1);
    // Empty stretches make no pair: "a=1&&b" yields ("a", "1") and ("b", "").
    if (sequence.empty()) continue;
    // The first '=' splits, so "a=b=c" has the value "b=c".
    const std::size_t eq = sequence.find('=');
    pairs.emplace_back(form_decode_part(sequence.substr(0, eq)),
                       eq == std::string_view::npos ? std::string{} : form_decode_part(sequence.substr(eq + 1)));
  }
  return pairs;
}

}  // namespace tovi::url
