/*
 * Checks mail address syntax in the shape of SMTP paths (local part, domain, optional source
 * route), converts IPv4 addresses between dotted text and a 32-bit value, and picks out local
 * recipients of a given domain from header text. The helpers find the at sign that separates local
 * part and domain, skipping quoted and escaped ones, and tell whether a domain match ends at a
 * name boundary. The public validators build on one another, from label to domain to path. The
 * address accessors take bare or angle-bracketed text alike by wrapping it first.
 */
#include "base/MvAddress.h"

#include "base/MvText.h"

#include <algorithm>

namespace mv {

namespace {

// ASCII only, so bytes of other encodings never count as letters or digits.
bool IsAsciiAlnum(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// The at sign that separates local part and domain: one inside a quoted local part or behind a
// backslash belongs to the local part.
size_t FindAddrAt(std::string_view text, size_t from) {
    // quoted flips at each unescaped double quote; for "a@b"@c (quotes included) the at sign at
    // index 2 is inside quotes and index 5 is returned.
    bool quoted = false;
    for (size_t i = from; i < text.size(); ++i) {
        const char c = text[i];
        // Skipping the next character keeps "\@" and "\"" from counting; a backslash as the last
        // character simply ends the loop.
        if (c == '\\')
            ++i;
        else if (c == '"')
            quoted = !quoted;
        else if (c == '@' && !quoted)
            return i;
    }
    return std::string_view::npos;
}

// "@domain" found at pos must not merely be the start of a longer name ("mail.ru" inside
// "mail.ru.example.org"), or a foreign address would be taken for a local one.
bool DomainEndsAt(std::string_view text, size_t pos) {
    // The end of the text also ends the domain.
    if (pos >= text.size())
        return true;
    const char c = text[pos];
    if (IsAsciiAlnum(c) || c == '-')
        return false;
    // A dot followed by a name character continues the name; a dot at the end or before anything
    // else ends it, as in "@mail.ru." closing a sentence.
    if (c == '.')
        return pos + 1 >= text.size() || !(IsAsciiAlnum(text[pos + 1]) || text[pos + 1] == '-');
    return true;
}

size_t FindDomainAt(std::string_view text, std::string_view atDomain) {
    for (size_t p = text.find(atDomain); p != std::string_view::npos; p = text.find(atDomain, p + 1)) {
        if (DomainEndsAt(text, p + atDomain.size()))
            return p;
    }
    return std::string_view::npos;
}

bool IsForbiddenAtomChar(unsigned char c) {
    // Bytes from 128 up pass, so UTF-8 local parts are allowed.
    if (c >= 128)
        return false;
    if (c < 32 || c == ' ' || c == 127)
        return true;
    constexpr std::string_view forbidden = "\"(),.:;<>@[\\]";
    return forbidden.find(static_cast<char>(c)) != std::string_view::npos;
}

bool IsValidQuotedLocalPart(std::string_view text) {
    // Two quotes and at least one character between them; the opening quote is checked by the
    // caller.
    if (text.size() < 3 || text.back() != '"')
        return false;
    const size_t closing = text.size() - 1;
    for (size_t i = 1; i < closing; ++i) {
        const char c = text[i];
        if (c == '\r' || c == '\n' || c == '"')
            return false;
        if (c == '\\') {
            ++i;
            // A backslash may not swallow the closing quote, and line breaks stay out even escaped.
            if (i >= closing || text[i] == '\r' || text[i] == '\n')
                return false;
        }
    }
    return true;
}

bool IsValidDotAtom(std::string_view text) {
    // Expects non-empty text, which IsValidLocalPart ensures before calling.
    if (text.front() == '.' || text.back() == '.')
        return false;
    bool afterDot = false;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '.') {
            if (afterDot)
                return false;
            afterDot = true;
            continue;
        }
        afterDot = false;
        // An escaped character passes whatever it is, and an escaped dot does not count toward two
        // dots in a row.
        if (c == '\\') {
            if (++i >= text.size())
                return false;
            continue;
        }
        if (IsForbiddenAtomChar(static_cast<unsigned char>(c)))
            return false;
    }
    return true;
}

bool IsValidAddressLiteral(std::string_view text) {
    if (text.size() > 17 || text.size() < 2 || text.back() != ']')
        return false;
    std::string_view inner = text.substr(1, text.size() - 2);
    for (int group = 0; group < 4; ++group) {
        const size_t dot = inner.find('.');
        const bool last = group == 3;
        // Groups 0 to 2 need a dot and group 3 must have none, so "[1.2.3]" fails at group 2 and
        // exactly four groups are required.
        if (last != (dot == std::string_view::npos))
            return false;
        uint32_t value = 0;
        if (!ParseDecimal(inner.substr(0, dot), value) || value > 255)
            return false;
        if (!last)
            inner.remove_prefix(dot + 1);
    }
    return true;
}

bool IsValidLabel(std::string_view label) {
    // Letters, digits and inner hyphens; no per-label length limit is checked here.
    if (label.empty() || !IsAsciiAlnum(label.front()) || !IsAsciiAlnum(label.back()))
        return false;
    return std::all_of(label.begin(), label.end(), [](char c) { return IsAsciiAlnum(c) || c == '-'; });
}

// "<x>" as the address routines expect it.
std::string WrapAddr(std::string_view addr) {
    // Text already starting with '<' is kept as is, even without a closing '>'.
    if (!addr.empty() && addr.front() == '<')
        return std::string(addr);
    std::string wrapped = "<";
    wrapped += addr;
    wrapped += '>';
    return wrapped;
}

} // namespace

// ---- IPv4 --------------------------------------------------------------------------------------

bool StrToIPAddr(std::string_view text, uint32_t& addr) {
    // addr stays zero on every failure.
    addr = 0;
    std::string rest(text);
    // Spaces count as dots, so "10 0 0 1" parses like 10.0.0.1.
    std::replace(rest.begin(), rest.end(), ' ', '.');
    uint32_t value = 0;
    for (int i = 0; i < 3; ++i) {
        // Requiring a dot before each of the first three groups rejects text with fewer than four
        // groups.
        if (rest.find('.') == std::string::npos)
            return false;
        uint32_t part = 0;
        if (!ParseDecimal(FetchToken(rest, false, ".", true), part) || part > 255)
            return false;
        value = (value << 8) | part;
    }
    uint32_t last = 0;
    // What remains after three groups must be the fourth group.
    if (!ParseDecimal(rest, last) || last > 255)
        return false;
    addr = (value << 8) | last;
    return true;
}

// The reverse of StrToIPAddr: the top byte is written first.
std::string IPAddrToStr(uint32_t addr) {
    return std::to_string(addr >> 24) + "." + std::to_string((addr >> 16) & 0xFF) + "." +
           std::to_string((addr >> 8) & 0xFF) + "." + std::to_string(addr & 0xFF);
}

// ---- Mail address syntax -----------------------------------------------------------------------

bool IsValidLocalPart(std::string_view text) {
    if (text.empty())
        return false;
    return text.front() == '"' ? IsValidQuotedLocalPart(text) : IsValidDotAtom(text);
}

bool IsValidDomain(std::string_view text) {
    if (text.empty() || text.size() > 255)
        return false;
    if (text.front() == '[')
        return IsValidAddressLiteral(text);
    // One trailing dot is accepted, so "example.org." passes like "example.org"; "." alone becomes
    // empty and fails.
    if (text.back() == '.')
        text.remove_suffix(1);
    if (text.empty())
        return false;
    for (;;) {
        const size_t dot = text.find('.');
        if (!IsValidLabel(text.substr(0, dot)))
            return false;
        if (dot == std::string_view::npos)
            return true;
        text.remove_prefix(dot + 1);
    }
}

bool IsValidMailPath(std::string_view text) {
    if (text.size() < 2 || text.front() != '<' || text.back() != '>')
        return false;
    const size_t closing = text.size() - 1;
    size_t pos = 1;
    if (text[pos] == '@') {
        for (;;) {
            // The group's end must come before the last two characters: a local part has to follow.
            const size_t end = text.find_first_of(",:", pos + 1);
            // With closing at the '>', a ':' at closing - 1 would leave no room for a local part.
            if (end == std::string_view::npos || end + 2 > closing)
                return false;
            if (!IsValidDomain(text.substr(pos + 1, end - pos - 1)))
                return false;
            pos = end + 1;
            if (text[end] == ':')
                break;
            if (text[pos] != '@')
                return false;
        }
    }
    // Without an at sign the path is a bare local part such as "<postmaster>"; "<>" reaches here
    // with an empty local part and is rejected.
    const size_t at = FindAddrAt(text.substr(0, closing), pos);
    if (at == std::string_view::npos)
        return IsValidLocalPart(text.substr(pos, closing - pos));
    return IsValidLocalPart(text.substr(pos, at - pos)) &&
           IsValidDomain(text.substr(at + 1, closing - at - 1));
}

std::string AddrLocalPart(std::string_view addr) {
    const std::string wrapped = WrapAddr(addr);
    const std::string_view w = wrapped;
    // The local part ends at the unquoted at sign, else at '>'; with neither, everything after '<'
    // is returned.
    size_t end = FindAddrAt(w, 1);
    if (end == std::string_view::npos)
        end = w.find('>', 1);
    return std::string(w.substr(1, end == std::string_view::npos ? std::string_view::npos : end - 1));
}

std::string AddrDomain(std::string_view addr) {
    const std::string wrapped = WrapAddr(addr);
    const std::string_view w = wrapped;
    const size_t at = FindAddrAt(w, 1);
    // Empty when there is no unquoted at sign.
    if (at == std::string_view::npos)
        return {};
    const size_t end = w.find('>', at + 1);
    return std::string(
        w.substr(at + 1, end == std::string_view::npos ? std::string_view::npos : end - at - 1));
}

// ---- Local recipients --------------------------------------------------------------------------

std::string SenderFromHeader(std::string_view from) {
    const size_t open = from.find('<');
    if (open == std::string_view::npos)
        return Trim(from);
    const size_t close = from.find('>', open);
    return std::string(
        from.substr(open + 1, close == std::string_view::npos ? std::string_view::npos : close - open - 1));
}

std::string FindLocalRecipient(std::string_view text, std::string_view domain) {
    // Without a domain every address would count as local.
    if (domain.empty())
        return {};
    // Locale folding keeps every byte in place, so positions found in the copy hold for it.
    std::string lower = LowerLocale(text);
    // Tabs become spaces so that the backward search for "< " also stops at a tab.
    std::replace(lower.begin(), lower.end(), '\t', ' ');
    const std::string atDomain = "@" + LowerLocale(domain);
    const size_t at = FindDomainAt(lower, atDomain);
    // An address starting with the at sign has no local part.
    if (at == std::string::npos || at == 0)
        return {};
    const size_t start = lower.find_last_of("< ", at - 1);
    if (start == std::string::npos || start + 1 == at)
        return {};
    return lower.substr(start + 1, at - start - 1) + "\r\n";
}

std::string ExtractLocalRecipients(std::string_view text, std::string_view domain) {
    if (domain.empty())
        return {};
    std::string list;
    list.reserve(text.size());
    for (const char c : text) {
        if (c != '\t' && c != ' ' && c != '"')
            list += c;
    }
    list = LowerLocale(list);
    const std::string atDomain = "@" + LowerLocale(domain);
    std::string result;
    // Each comma-separated element is tested separately, and only its first match with the domain
    // counts.
    while (!list.empty()) {
        const std::string element = FetchToken(list, false, ",", true);
        const size_t at = FindDomainAt(element, atDomain);
        if (at == std::string::npos)
            continue;
        // The "<" that opens this address, not one further on in a malformed element.
        const size_t open = at == 0 ? std::string::npos : element.rfind('<', at - 1);
        const size_t start = open == std::string::npos ? 0 : open + 1;
        // An empty local part, where start equals at, is skipped.
        if (start < at)
            result += element.substr(start, at - start) + "\r\n";
    }
    return result;
}

} // namespace mv
