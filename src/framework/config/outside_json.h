#pragma once

// Reading JSON texts that come from outside (cloud replies and records, provider and
// merchant replies, manifests). A text nested deeper than max_outside_nesting is
// unreadable: the parse stops at the first container past the limit, so a small reply
// cannot make us build, copy or destroy values whose depth is proportional to its size
// (copying, comparing and serialising a value recurse once per level).
//
// nlohmann's parser itself keeps one bit per open container and never recurses.

#include <nlohmann/json.hpp>

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

#include "framework/error.h"

namespace tovi::framework {

// Containers may nest this deep: [[1]] is two levels, a scalar none.
inline constexpr std::size_t max_outside_nesting = 256;

std::string too_deep_message();

// A SAX handler in front of another that refuses a container opening past the limit.
// The parse error of the inner parser is kept as a message.
template <typename Sax>
class NestingLimit {
 public:
  using json = nlohmann::json;

  explicit NestingLimit(Sax& inner) : inner_(inner) {}

  bool null() { return inner_.null(); }
  bool boolean(bool v) { return inner_.boolean(v); }
  bool number_integer(json::number_integer_t v) { return inner_.number_integer(v); }
  bool number_unsigned(json::number_unsigned_t v) { return inner_.number_unsigned(v); }
  bool number_float(json::number_float_t v, const json::string_t& s) { return inner_.number_float(v, s); }
  bool string(json::string_t& v) { return inner_.string(v); }
  bool binary(json::binary_t& v) { return inner_.binary(v); }
  bool key(json::string_t& v) { return inner_.key(v); }
  bool start_object(std::size_t n) { return open() && inner_.start_object(n); }
  bool end_object() {
    --depth_;
    return inner_.end_object();
  }
  bool start_array(std::size_t n) { return open() && inner_.start_array(n); }
  bool end_array() {
    --depth_;
    return inner_.end_array();
  }
  template <typename Exception>
  bool parse_error(std::size_t position, const std::string& token, const Exception& error) {
    message_ = error.what();
    return inner_.parse_error(position, token, error);
  }

  // Why the parse stopped: the depth refusal, the parser's message, or a handler's refusal.
  std::string failure() const {
    if (too_deep_) return too_deep_message();
    return message_.empty() ? std::string("invalid JSON") : message_;
  }

 private:
  bool open() {
    if (++depth_ <= max_outside_nesting) return true;
    too_deep_ = true;
    return false;
  }

  Sax& inner_;
  std::size_t depth_ = 0;
  bool too_deep_ = false;
  std::string message_;
};

// Runs `sax` over one JSON text with nothing but white space around it, refusing
// nesting past the limit. A UTF-8 byte order mark before the text is skipped, as
// nlohmann does.
template <typename Sax>
Result<void> sax_parse_outside(std::string_view text, Sax& sax) {
  NestingLimit<Sax> limited(sax);
  if (nlohmann::json::sax_parse(text.begin(), text.end(), &limited, nlohmann::json::input_format_t::json,
                                /*strict=*/true))
    return {};
  return fail(ErrorCode::failed, limited.failure());
}

// The value of one JSON text from outside, read as sax_parse_outside reads it.
Result<nlohmann::json> parse_outside_json(std::string_view text);

}  // namespace tovi::framework
