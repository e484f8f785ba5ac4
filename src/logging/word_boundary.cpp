/*
 * Asks ICU for the set of word characters once, spells its code point ranges as RE2 escapes, and
 * brackets that one text in two ways, so the class and its negation cannot drift apart.
 */
#include "logging/word_boundary.h"

#include "logging/immortal.h"

#include <fmt/format.h>
#include <unicode/uset.h>

#include <cstdio>
#include <cstdlib>

namespace tovi::logging {
namespace {

// The ranges of the word characters, written as the inside of an RE2 bracket expression.
std::string build_word_ranges() {
  UErrorCode status = U_ZERO_ERROR;
  const icu::LocalUSetPointer set(
      uset_openPattern(u"[[:Alphabetic:][:Join_Control:][:Mn:][:Me:][:Mc:][:Nd:][:Pc:]]", -1, &status));
  if (U_FAILURE(status)) {
    std::fputs("the Unicode word characters are known\n", stderr);
    std::abort();
  }
  std::string out;
  for (int32_t i = 0; i < uset_getRangeCount(set.getAlias()); ++i) {
    UChar32 first = 0;
    UChar32 last = 0;
    uset_getItem(set.getAlias(), i, &first, &last, nullptr, 0, &status);
    // A range of one code point is written alone: the underscore gives \x{5F}, while A to Z gives
    // \x{41}-\x{5A}.
    out += first == last ? fmt::format("\\x{{{:X}}}", first) : fmt::format("\\x{{{:X}}}-\\x{{{:X}}}", first, last);
  }
  return out;
}

// Kept without brackets, because RE2 puts the negating ^ inside them.
const std::string& word_ranges() {
  static const Immortal<std::string> ranges(build_word_ranges());
  return ranges.value;
}

}  // namespace

const std::string& word_character_class() {
  static const Immortal<std::string> text("[" + word_ranges() + "]");
  return text.value;
}

const std::string& non_word_character_class() {
  static const Immortal<std::string> text("[^" + word_ranges() + "]");
  return text.value;
}

}  // namespace tovi::logging
