#include "business_login/refusal.h"

#include <nlohmann/json.hpp>

#include <array>

#include "framework/config/outside_json.h"

namespace tovi::business_login {

namespace {

using nlohmann::json;

// Reads only whether the top-level object holds "code" exactly once, as a string.
class RefusalReader final : public json::json_sax_t {
 public:
  std::optional<std::string> code() const { return codes_ == 1 && is_string_ ? code_ : std::nullopt; }

  bool null() override { return scalar(false); }
  bool boolean(bool) override { return scalar(false); }
  bool number_integer(number_integer_t) override { return scalar(false); }
  bool number_unsigned(number_unsigned_t) override { return scalar(false); }
  bool number_float(number_float_t, const string_t&) override { return scalar(false); }
  bool string(string_t& text) override {
    if (at_code_) code_ = text;
    return scalar(true);
  }
  bool binary(binary_t&) override { return scalar(false); }
  bool start_object(std::size_t) override {
    mark(false);
    ++depth_;
    return true;
  }
  bool key(string_t& name) override {
    at_code_ = depth_ == 1 && name == "code";
    if (at_code_) ++codes_;
    return true;
  }
  bool end_object() override {
    --depth_;
    return true;
  }
  bool start_array(std::size_t) override {
    if (depth_ == 0) top_is_object_ = false;
    mark(false);
    ++depth_;
    return true;
  }
  bool end_array() override {
    --depth_;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

  bool top_is_object() const { return top_is_object_; }

 private:
  bool scalar(bool is_string) {
    if (depth_ == 0) top_is_object_ = false;
    mark(is_string);
    return true;
  }
  // The value that follows the key "code".
  void mark(bool is_string) {
    if (!at_code_) return;
    is_string_ = is_string;
    at_code_ = false;
  }

  int depth_ = 0;
  bool at_code_ = false;
  int codes_ = 0;
  bool is_string_ = false;
  bool top_is_object_ = true;
  std::optional<std::string> code_;
};

struct RefusalEntry {
  std::string_view code;
  std::string_view message;
};

constexpr std::array<RefusalEntry, 6> refusal_table{{
    {"copy_site", "副本需要登录另一家店铺，请使用其他店铺的商家账号。"},
    {"challenge_site", "商家与这台 Bot 已绑定的店铺不一致，请使用对应的商家账号。"},
    {"grant_changed", "merchant_permission:grant_changed"},
    {"merchant_read_required", "merchant_permission:merchant_read_required"},
    {"copy_read_required", "merchant_permission:copy_read_required"},
    {"cap_transport", not_accepted_message},
}};

}  // namespace

std::optional<std::string> refusal_code(std::string_view body) {
  RefusalReader reader;
  if (!framework::sax_parse_outside(body, reader)) return std::nullopt;
  if (!reader.top_is_object()) return std::nullopt;
  return reader.code();
}

RefusalReason merchant_refusal_reason(const std::optional<std::string>& code) {
  if (code) {
    for (const auto& entry : refusal_table)
      if (entry.code == *code) return {entry.code, entry.message};
  }
  return {"other", not_accepted_message};
}

}  // namespace tovi::business_login
