#pragma once
// The two Unicode character properties that context-sensitive casing needs.

namespace korvale {

// True for the Unicode Cased property (Lowercase, Uppercase or titlecase
// letters, with their Other_ additions).
bool is_cased(char32_t c);

// True for the Unicode Case_Ignorable property (marks, format characters,
// modifier letters and symbols, and the word-internal punctuation such as
// the apostrophe and the full stop).
bool is_case_ignorable(char32_t c);

}  // namespace korvale
