// Text routines without state: search and tokenising, letter case, comma lists, the base-36
// counter and the stored-password transform. All texts are byte strings (UTF-8); where a routine
// speaks of positions they count from 1, with 0 meaning "not found". None of them throws.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace mv {

using TMvStrings = std::vector<std::string>;

int PosFrom(std::string_view subText, std::string_view text, int from);
std::string FetchToken(std::string& text, bool skipLeading, std::string_view delimiter, bool remove);
std::string EscapeControlChars(std::string_view text);
std::string ReplaceAll(std::string text, std::string_view from, std::string_view to);
// The text without the characters of blanks at either end.
std::string Trim(std::string_view text, std::string_view blanks = " \t");
// Plain decimal digits only: no sign, no blanks, no empty text, no overflow.
bool ParseDecimal(std::string_view text, uint32_t& value);

// Comma text of address lists: items are separated by commas or blanks; an item holding a blank,
// a comma or a double quote is written in double quotes (inner quotes doubled) and read back
// without them. Empty items are dropped when reading: an empty address would reach the
// administrator as an unknown mailbox.
TMvStrings ReadCommaText(std::string_view text);
std::string WriteCommaText(const TMvStrings& items);

// Base-36 odometer over "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ", in place.
void IncBase36(std::string& counter);

// Reversible transform of stored passwords (not a cipher: it only keeps them from plain sight).
std::string EncodeString(std::string_view text);
std::string DecodeString(std::string_view text);
// Makes the padding that EncodeString adds to short texts on this thread repeatable, so that a
// test can compare a saved file byte for byte with one saved before.
void SeedStringPadding(uint32_t seed);

// ASCII-only lower/upper case ("the letters A to Z only").
std::string LowerAscii(std::string_view text);
std::string UpperAscii(std::string_view text);
bool SameTextAscii(std::string_view a, std::string_view b);

// Case-insensitive comparison as the system's locale does it: ASCII and Cyrillic letters in UTF-8
// are folded (including Ё/ё); other bytes compare exactly.
std::string LowerLocale(std::string_view text);
bool SameTextLocale(std::string_view a, std::string_view b);

} // namespace mv
