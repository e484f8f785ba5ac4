#pragma once

// Word characters as Unicode defines them, as RE2 character classes. RE2's \b knows only
// ASCII word characters, so a rule anchored with it would miss a secret that starts with a
// non-ASCII letter (a KELVIN SIGN scheme, say) and would cut a token out of the middle of a
// word that starts with an accented letter, leaving its tail readable. RE2 has no
// look-around either, so the rules write a boundary out with these classes (see
// redaction.cpp).

#include <string>

namespace tovi::logging {

// One code point that is a word character: a letter, mark, decimal digit, connector
// punctuation or one of the two join controls. Bracketed, for RE2's UTF-8 mode.
const std::string& word_character_class();

// One code point that is not.
const std::string& non_word_character_class();

}  // namespace tovi::logging
