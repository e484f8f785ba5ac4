#pragma once

// Word boundaries as Unicode defines them. RE2's \b knows only ASCII word characters, so
// a rule anchored with it would miss a secret that starts with a non-ASCII letter (a
// KELVIN SIGN scheme, say) and would cut a token out of the middle of a word that starts
// with an accented letter, leaving its tail readable.

#include <cstddef>
#include <string_view>

namespace tovi::logging {

// Letters, marks, decimal digits, connector punctuation and the two join controls.
bool is_word_code_point(char32_t c) noexcept;

// True when the code points on either side of byte offset `at` of well-formed UTF-8
// `text` differ in being word characters (the text's ends count as non-word).
bool is_word_boundary(std::string_view text, std::size_t at) noexcept;

// The first offset after `at` that is a word boundary, or text.size().
std::size_t next_word_boundary(std::string_view text, std::size_t at) noexcept;

}  // namespace tovi::logging
