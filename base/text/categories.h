// Exact Unicode 15.0 tests for text shown to a person, generated from the
// character database by gen_categories.py (categories_tables.cpp).
#pragma once

namespace hv::text {

// General category L, M, N, P or S, or U+0020 (Unicode 15.0): a character
// that leaves a mark or is the plain space.
bool IsGraphic15(char32_t r);

// General category Cf, or one of the properties
// Other_Default_Ignorable_Code_Point, Variation_Selector, Bidi_Control and
// Join_Control (Unicode 15.0): characters that show nothing or change how
// their neighbours show.
bool IsInvisible15(char32_t r);

}  // namespace hv::text
