// Log redaction on any bytes. Beyond "no crash, no sanitizer report":
// - A rule's pass over a text never has RE2 search the same bytes twice. Every search is
//   counted from where it starts to where its match ends (to the text's end when none is
//   found); per pass these add up to at most the text's length plus the code point that a
//   search reaches back for a boundary. So the work per byte cannot grow with the text, as
//   it did when a match refused at a word boundary sent RE2 over its tail again. The count
//   is of bytes, not time, so it holds on a loaded machine as well as on an idle one.
// - Text that is all ASCII, redacted with the rules for ASCII text, comes out as it does
//   behind a prefix that makes the rules for any other text run: RE2's \b and the
//   boundaries written out with Unicode's word characters agree wherever both apply.
//
// The searches are counted by standing in for RE2::Match, which the redaction calls in
// the shared RE2 library: this definition takes its place and hands every call on.

#include <dlfcn.h>
#include <re2/re2.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "logging/redaction.h"

namespace {

// One rule's pass over one text: consecutive searches by the same pattern in the same text.
struct Pass {
  const re2::RE2* pattern = nullptr;
  const char* text = nullptr;
  std::size_t size = 0;
  std::size_t searched = 0;
  std::size_t searches = 0;
};

std::vector<Pass> passes;

using MatchFunction = bool (*)(const re2::RE2*, const re2::StringPiece&, std::size_t, std::size_t, re2::RE2::Anchor,
                               re2::StringPiece*, int);

MatchFunction library_match() {
  static const auto found =
      reinterpret_cast<MatchFunction>(dlsym(RTLD_NEXT, "_ZNK3re23RE25MatchERKNS_11StringPieceEmmNS0_6AnchorEPS1_i"));
  if (found == nullptr) {
    std::fputs("redaction fuzz: RE2::Match not found in the RE2 library\n", stderr);
    std::abort();
  }
  return found;
}

void count(const re2::RE2* pattern, const re2::StringPiece& text, std::size_t from, std::size_t to) {
  if (passes.empty() || passes.back().pattern != pattern || passes.back().text != text.data() ||
      passes.back().size != text.size()) {
    passes.push_back({pattern, text.data(), text.size()});
  }
  passes.back().searched += to > from ? to - from : 0;
  passes.back().searches += 1;
}

void require(bool holds, const char* what) {
  if (holds) return;
  std::fprintf(stderr, "redaction fuzz: %s\n", what);
  std::abort();
}

void require_linear_passes() {
  for (const Pass& pass : passes) {
    if (pass.searched <= pass.size + 4 * pass.searches) continue;
    std::fprintf(stderr, "redaction fuzz: a pass over %zu bytes searched %zu bytes in %zu searches\n", pass.size,
                 pass.searched, pass.searches);
    std::abort();
  }
  passes.clear();
}

bool is_ascii(std::string_view text) {
  for (const char c : text)
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  return true;
}

}  // namespace

bool re2::RE2::Match(const StringPiece& text, std::size_t startpos, std::size_t endpos, Anchor re_anchor,
                     StringPiece* submatch, int nsubmatch) const {
  const bool found = library_match()(this, text, startpos, endpos, re_anchor, submatch, nsubmatch);
  const std::size_t end =
      found && nsubmatch > 0 ? static_cast<std::size_t>(submatch[0].data() + submatch[0].size() - text.data()) : endpos;
  count(this, text, startpos, end);
  return found;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  passes.clear();
  const std::string redacted = tovi::logging::redact(bytes);
  require_linear_passes();

  if (is_ascii(bytes)) {
    // No rule can start a match on either character of the prefix, and the line break
    // before the text is a boundary as the text's start is.
    const std::string prefix = "\u20AC\n";
    const std::string behind = tovi::logging::redact(prefix + std::string(bytes));
    require_linear_passes();
    require(behind == prefix + redacted, "ASCII text is redacted differently behind a non-ASCII prefix");
  }
  return 0;
}
