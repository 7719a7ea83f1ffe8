/*
 * Stateless text helpers over byte strings: substring search and token cutting with 1-based
 * positions, escaping of bytes below '!', a base-36 odometer, the reversible transform of stored
 * passwords, ASCII and Cyrillic case folding, and reading and writing comma lists. The only state
 * is a per-thread random engine that fills the padding of short encoded passwords;
 * SeedStringPadding reseeds it for the calling thread. WriteCommaText quotes any item holding a
 * blank, comma or quote, and ReadCommaText undoes that quoting; both treat any byte up to space as
 * a blank. LowerLocale keeps every byte count, which SameTextLocale relies on when it compares
 * sizes first.
 */
#include "base/MvText.h"

#include <algorithm>
#include <charconv>
#include <random>
#include <system_error>

namespace mv {

namespace {

// Folds only A to Z; bytes of UTF-8 sequences are 0x80 or above and pass unchanged, so multi-byte
// characters are never altered.
char LowerChar(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}
char UpperChar(char c) {
    return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

// Any byte up to space counts, so tab, CR and LF are blanks too; the cast keeps UTF-8 bytes from
// reading as negative and so as blanks.
bool IsCommaTextBlank(char c) {
    return static_cast<unsigned char>(c) <= ' ';
}

// One engine per thread, seeded once from random_device when first used on that thread;
// SeedStringPadding reseeds this same engine.
std::mt19937& PaddingEngine() {
    thread_local std::mt19937 engine{std::random_device{}()};
    return engine;
}

} // namespace

// Plain decimal digits only: no sign, no blanks, no empty text. from_chars reports overflow
// instead of wrapping, so long digit runs are simply rejected.
bool ParseDecimal(std::string_view text, uint32_t& value) {
    if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return false;
    // A value above 4294967295 fails through ec, as result_out_of_range.
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    return ec == std::errc() && end == text.data() + text.size();
}

// ---- Text --------------------------------------------------------------------------------------

int PosFrom(std::string_view subText, std::string_view text, int from) {
    // Positions are 1-based: PosFrom("lo", "hello", 1) finds index 3 and returns 4. An empty
    // subText returns 0 rather than matching at the start.
    if (subText.empty())
        return 0;
    // A from below 1 searches from the start; a from one past the end gives start == size, which
    // is allowed and simply finds nothing.
    const size_t start = from < 1 ? 0 : static_cast<size_t>(from) - 1;
    if (start > text.size())
        return 0;
    const size_t found = text.find(subText, start);
    return found == std::string_view::npos ? 0 : static_cast<int>(found) + 1;
}

// With skipLeading and remove set, text ",,a,b" and delimiter "," give start 2 and found 3, so the
// token is "a" and text becomes "b".
std::string FetchToken(std::string& text, bool skipLeading, std::string_view delimiter, bool remove) {
    size_t start = 0;
    if (skipLeading && !delimiter.empty()) {
        while (std::string_view(text).substr(start, delimiter.size()) == delimiter)
            start += delimiter.size();
    }
    // An empty delimiter never matches, so the token is the whole text and remove clears it.
    const size_t found = delimiter.empty() ? std::string::npos : text.find(delimiter, start);
    std::string token = text.substr(start, found == std::string::npos ? std::string::npos : found - start);
    if (remove) {
        // Without a further delimiter the token was the rest of the text, so nothing remains.
        if (found == std::string::npos)
            text.clear();
        else
            text.erase(0, found + delimiter.size());
    }
    return token;
}

// Every byte below '!', the space included, becomes '%' and two upper-case hex digits: a tab gives
// "%09", a space "%20"; all other bytes, UTF-8 included, are copied.
std::string EscapeControlChars(std::string_view text) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string result;
    result.reserve(text.size());
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < '!') {
            result += '%';
            result += hex[byte >> 4];
            result += hex[byte & 0x0F];
        } else {
            result += c;
        }
    }
    return result;
}

// ---- Base-36 counter ---------------------------------------------------------------------------

void IncBase36(std::string& counter) {
    // Adds one from the last character leftwards, carrying through each 'Z': "0Z" becomes "10",
    // and an all-'Z' counter wraps to all '0' without growing. A character outside the digit set,
    // lower case included, is set to '0' and ends the increment.
    static constexpr std::string_view digits = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";
    for (auto it = counter.rbegin(); it != counter.rend(); ++it) {
        const size_t index = digits.find(*it);
        if (index == std::string_view::npos) {
            *it = '0';
            return;
        }
        if (index + 1 < digits.size()) {
            *it = digits[index + 1];
            return;
        }
        *it = '0';
    }
}

// ---- Stored-password transform -----------------------------------------------------------------

std::string EncodeString(std::string_view text) {
    // The length field has 16 bits; a longer text is cut there rather than stored with a wrong length.
    const size_t n = std::min<size_t>(text.size(), 0xFFFF);
    // Before mixing: two length bytes, low first, then the text, then random decimal digits until
    // there are at least 10 bytes; "ab" gives 02 00 'a' 'b' and six digits.
    std::string t;
    t.reserve(std::max<size_t>(n + 2, 10));
    t += static_cast<char>(n & 0xFF);
    t += static_cast<char>(n >> 8);
    t.append(text.substr(0, n));
    std::uniform_int_distribution<int> digit(0, 9);
    while (t.size() < 10)
        t += static_cast<char>('0' + digit(PaddingEngine()));
    // Byte k is mixed with i = k + 1 (mod 256), first added, then xored. For "ab": 0x02 with i = 1
    // gives (2+1)^1 = 0x02, and 'a' (0x61) with i = 3 gives 0x64^3 = 0x67.
    for (size_t k = 0; k < t.size(); ++k) {
        const auto i = static_cast<unsigned>((k + 1) & 0xFF);
        const auto byte = static_cast<unsigned char>(t[k]);
        t[k] = static_cast<char>(((byte + i) & 0xFF) ^ i);
    }
    return t;
}

// Affects only the calling thread, since PaddingEngine is thread_local.
void SeedStringPadding(uint32_t seed) {
    PaddingEngine().seed(seed);
}

// Each byte is unmixed in reverse order, xor with i then subtract i, so 0x67 at k = 2 gives
// (0x67^3)-3 = 0x61. The header length then picks out the text and drops the padding; a length
// past the data yields only the bytes present, and fewer than two bytes give an empty text.
std::string DecodeString(std::string_view text) {
    if (text.size() < 2)
        return {};
    std::string t(text);
    for (size_t k = 0; k < t.size(); ++k) {
        const auto i = static_cast<unsigned>((k + 1) & 0xFF);
        const auto byte = static_cast<unsigned char>(t[k]);
        t[k] = static_cast<char>(((byte ^ i) - i) & 0xFF);
    }
    const size_t n =
        static_cast<unsigned char>(t[0]) | (static_cast<size_t>(static_cast<unsigned char>(t[1])) << 8);
    return t.substr(2, n);
}

// ---- Letter case -------------------------------------------------------------------------------

std::string LowerAscii(std::string_view text) {
    std::string result(text);
    std::transform(result.begin(), result.end(), result.begin(), LowerChar);
    return result;
}

std::string UpperAscii(std::string_view text) {
    std::string result(text);
    std::transform(result.begin(), result.end(), result.begin(), UpperChar);
    return result;
}

// Unequal lengths differ at once; otherwise bytes compare after A-Z folding, so "Abc" equals "aBC"
// while Cyrillic letters must match exactly.
bool SameTextAscii(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                              [](char x, char y) { return LowerChar(x) == LowerChar(y); });
}

std::string LowerLocale(std::string_view text) {
    // Cyrillic capitals are two-byte sequences led by D0 (and Ґ by D2); their small letters have the
    // same length, so folding never moves a byte boundary. D0 and D2 are never continuation bytes,
    // which keeps this safe on malformed input too.
    std::string result(text);
    // A two-byte pair that matches no branch advances k by one; its second byte, a continuation
    // byte, is then neither D0 nor D2 and stays as it is.
    for (size_t k = 0; k < result.size(); ++k) {
        const auto lead = static_cast<unsigned char>(result[k]);
        if (lead < 0x80) {
            result[k] = LowerChar(result[k]);
            continue;
        }
        // A lead byte at the very end has no second byte to inspect, so the rest stays as it is.
        if (k + 1 >= result.size())
            break;
        const auto next = static_cast<unsigned char>(result[k + 1]);
        // Worked bytes: Ё is D0 81 and becomes D1 91; А is D0 90 and becomes D0 B0; Р is D0 A0 and
        // becomes D1 80.
        if (lead == 0xD0 && next >= 0x80 && next <= 0x8F) { // Ѐ..Џ -> ѐ..џ
            result[k] = static_cast<char>(0xD1);
            result[k + 1] = static_cast<char>(next + 0x10);
            ++k;
        } else if (lead == 0xD0 && next >= 0x90 && next <= 0x9F) { // А..П -> а..п
            result[k + 1] = static_cast<char>(next + 0x20);
            ++k;
        } else if (lead == 0xD0 && next >= 0xA0 && next <= 0xAF) { // Р..Я -> р..я
            result[k] = static_cast<char>(0xD1);
            result[k + 1] = static_cast<char>(next - 0x20);
            ++k;
        } else if (lead == 0xD2 && next == 0x90) { // Ґ -> ґ
            result[k + 1] = static_cast<char>(0x91);
            ++k;
        }
    }
    return result;
}

bool SameTextLocale(std::string_view a, std::string_view b) {
    // The size test may come before folding because LowerLocale keeps every byte count, so texts
    // of different lengths can never fold equal.
    return a.size() == b.size() && LowerLocale(a) == LowerLocale(b);
}

// ---- Comma text --------------------------------------------------------------------------------

std::string Trim(std::string_view text, std::string_view blanks) {
    // An empty text or one of blanks only gives an empty result, since find_first_not_of returns
    // npos.
    size_t first = text.find_first_not_of(blanks);
    if (first == std::string_view::npos)
        return {};
    size_t last = text.find_last_not_of(blanks);
    return std::string(text.substr(first, last - first + 1));
}

std::string ReplaceAll(std::string text, std::string_view from, std::string_view to) {
    // The search resumes after the inserted text, so a replacement that contains from is not
    // rescanned: doubling quotes turns a"b into a""b and stops there.
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

TMvStrings ReadCommaText(std::string_view text) {
    TMvStrings items;
    size_t i = 0;
    // Commas and blanks both separate and a run of them is one gap: " a, ,b" gives a and b.
    while (i < text.size()) {
        while (i < text.size() && (IsCommaTextBlank(text[i]) || text[i] == ','))
            ++i;
        if (i >= text.size())
            break;
        std::string item;
        // A quoted item runs to the next lone quote, a doubled quote giving one: "x""y" reads as
        // x"y. Without a closing quote it takes the rest of the text; anything after the closing
        // quote that is not a separator starts a new item, so "a"b gives a and b.
        if (text[i] == '"') {
            for (++i; i < text.size(); ++i) {
                if (text[i] != '"') {
                    item += text[i];
                } else if (i + 1 < text.size() && text[i + 1] == '"') {
                    item += '"';
                    ++i;
                } else {
                    ++i;
                    break;
                }
            }
        } else {
            const size_t start = i;
            while (i < text.size() && !IsCommaTextBlank(text[i]) && text[i] != ',')
                ++i;
            item = text.substr(start, i - start);
        }
        // Drops "" and any other item that reads as empty.
        if (!item.empty())
            items.push_back(std::move(item));
    }
    return items;
}

std::string WriteCommaText(const TMvStrings& items) {
    std::string text;
    // Items are joined with bare commas: {"a", "b c"} gives a,"b c", which ReadCommaText reads
    // back as the same two items.
    for (size_t i = 0; i < items.size(); ++i) {
        if (i > 0)
            text += ',';
        const std::string& item = items[i];
        // An empty item is written as a pair of quotes, which ReadCommaText drops on reading back.
        const bool quoted = item.empty() || std::any_of(item.begin(), item.end(), [](char c) {
                                return IsCommaTextBlank(c) || c == ',' || c == '"';
                            });
        text += quoted ? "\"" + ReplaceAll(item, "\"", "\"\"") + "\"" : item;
    }
    return text;
}

} // namespace mv
