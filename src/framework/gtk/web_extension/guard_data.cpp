/*
 * Packs the scheme and the page rules into one GVariant and reads them back. Both directions
 * depend on the same tuple layout, so a change to a field must reach the type string, the builder
 * formats and the reading formats together. Decoding copies every string, so its result does not
 * depend on the variant's lifetime.
 */
#include "framework/gtk/web_extension/guard_data.h"

#include <memory>

namespace tovi::framework::gtk::extension {

namespace {

// (scheme, {page id: (prefixes, has https, public only, hosts, listed hosts)})
constexpr const char* data_type = "(sa{t(asbbyas)})";

using Https = NavigationRule::Https;

struct IterDeleter {
  void operator()(GVariantIter* p) const { g_variant_iter_free(p); }
};
using Iter = std::unique_ptr<GVariantIter, IterDeleter>;

GVariant* strings(const std::vector<std::string>& list) {
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE_STRING_ARRAY);
  for (const auto& text : list) g_variant_builder_add(&builder, "s", text.c_str());
  return g_variant_builder_end(&builder);
}

std::vector<std::string> strings(GVariantIter* iter) {
  std::vector<std::string> list;
  const char* text = nullptr;
  while (g_variant_iter_loop(iter, "&s", &text)) list.emplace_back(text);
  return list;
}

GVariant* encode_rule(const NavigationRule& rule) {
  // The tuple has a fixed shape: a rule without https still fills those fields from a default
  // Https, and the false flag makes the decoder skip them.
  const Https https = rule.https.value_or(Https{});
  return g_variant_new("(@asbby@as)", strings(rule.prefixes), static_cast<gboolean>(rule.https.has_value()),
                       static_cast<gboolean>(https.public_only), static_cast<guchar>(https.hosts),
                       strings(https.listed));
}

}  // namespace

GVariant* encode_guard_data(const GuardData& data) {
  GVariantBuilder rules;
  g_variant_builder_init(&rules, G_VARIANT_TYPE("a{t(asbbyas)}"));
  for (const auto& [page, rule] : data.rules)
    g_variant_builder_add(&rules, "{t@(asbbyas)}", static_cast<guint64>(page), encode_rule(rule));
  return g_variant_new(data_type, data.scheme.c_str(), &rules);
}

std::optional<GuardData> decode_guard_data(GVariant* value) {
  // Must come before g_variant_get, which requires a value that matches its format.
  if (!value || !g_variant_is_of_type(value, G_VARIANT_TYPE(data_type))) return std::nullopt;
  GuardData data;
  const char* scheme = nullptr;
  GVariantIter* rules_iter = nullptr;
  g_variant_get(value, "(&sa{t(asbbyas)})", &scheme, &rules_iter);
  Iter rules(rules_iter);
  data.scheme = scheme;
  guint64 page = 0;
  GVariantIter* prefixes = nullptr;
  gboolean has_https = FALSE, public_only = FALSE;
  guchar hosts = 0;
  GVariantIter* listed = nullptr;
  // g_variant_iter_next gives new iterators each round, for the caller to free;
  // g_variant_iter_loop would free them itself and clash with the owners below.
  while (g_variant_iter_next(rules.get(), "{t(asbbyas)}", &page, &prefixes, &has_https, &public_only, &hosts, &listed)) {
    Iter owned_prefixes(prefixes), owned_listed(listed);
    NavigationRule rule;
    rule.prefixes = strings(prefixes);
    if (has_https) {
      // A byte past the last enumerator rejects the whole value, not just this rule.
      if (hosts > static_cast<guchar>(Https::Hosts::except_listed)) return std::nullopt;
      rule.https = Https{public_only != FALSE, static_cast<Https::Hosts>(hosts), strings(listed)};
    }
    data.rules.emplace(page, std::move(rule));
  }
  return data;
}

}  // namespace tovi::framework::gtk::extension
