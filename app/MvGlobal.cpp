/*
 * Shared helpers for the rest of the program: substring search and tokenising, time-of-day and
 * IPv4 conversions, mail address syntax checks and splitting, finding local recipients in header
 * text, making and deleting folders, a base-36 counter, a reversible transform for stored
 * passwords, and ASCII and Cyrillic case folding. The address checks work in layers:
 * IsValidMailPath strips the angle brackets and any source route, FindAddrAt picks the separating
 * at sign, and IsValidLocalPart and IsValidDomain judge the two halves. The recipient search folds
 * text with LowerLocale and finds the domain through FindDomainAt, so that only a whole domain
 * name matches. The only state is a per-thread random engine that pads encoded passwords.
 */
#include "app/MvGlobal.h"

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <random>
#include <system_error>
#include <vector>

#include <cerrno>
#include <sys/stat.h>
#include <sys/types.h>

namespace mv {

// Eight tags of exactly eight characters each; the trailing blanks bring "DIAL-UP " and "ROUTER  "
// to that width.
const char* const SourceTags[8] = {"MRV_APPL", "SMTPSERV", "POP3SERV", "SMTPCLNT",
                                   "POP3CLNT", "SCHEDULE", "DIAL-UP ", "ROUTER  "};

// Index 0 is Sunday, the numbering of tm_wday.
const char* const WeekdayNames[7] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                     "Thursday", "Friday", "Saturday"};

namespace {

// Plain decimal digits only: no sign, no blanks, no empty text. from_chars reports overflow
// instead of wrapping, so long digit runs are simply rejected.
bool ParseDecimal(std::string_view text, uint32_t& value) {
    // The digit check comes first, so "", "+7" and "1 " fail here, while "007" goes on to give 7.
    if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return false;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // A run such as "4294967296" is all digits but from_chars reports out of range, so it is
    // rejected rather than wrapped.
    return ec == std::errc() && end == text.data() + text.size();
}

bool IsAsciiAlnum(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

char LowerChar(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}
char UpperChar(char c) {
    return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

// The at sign that separates local part and domain: one inside a quoted local part or behind a
// backslash belongs to the local part.
size_t FindAddrAt(std::string_view text, size_t from) {
    bool quoted = false;
    for (size_t i = from; i < text.size(); ++i) {
        const char c = text[i];
        // A backslash skips the next character, so neither an escaped quote nor an escaped at sign
        // changes the state; in "\"a@b\"@c" the second at sign is returned.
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
    // The end of the text is a boundary.
    if (pos >= text.size())
        return true;
    const char c = text[pos];
    if (IsAsciiAlnum(c) || c == '-')
        return false;
    // A dot followed by a label character continues the name, as in "mail.ru.example.org"; a final
    // dot or a dot before a blank or '>' ends it.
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
    // Bytes of 128 and over pass, so local parts in UTF-8 are accepted.
    if (c >= 128)
        return false;
    if (c < 32 || c == ' ' || c == 127)
        return true;
    // The dot is listed, but IsValidDotAtom deals with dots before it ever calls this.
    constexpr std::string_view forbidden = "\"(),.:;<>@[\\]";
    return forbidden.find(static_cast<char>(c)) != std::string_view::npos;
}

bool IsValidQuotedLocalPart(std::string_view text) {
    // The opening quote is checked by the caller; at least one character must sit between the
    // quotes, so "\"\"" fails.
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
    // Only called with non-empty text, so front and back exist.
    if (text.front() == '.' || text.back() == '.')
        return false;
    bool afterDot = false;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '.') {
            // Two dots in a row, as in "a..b", fail.
            if (afterDot)
                return false;
            afterDot = true;
            continue;
        }
        afterDot = false;
        // An escaped character is not checked against the forbidden set; a backslash at the very
        // end fails.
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
        // The first three groups need a dot after them and the last none: "[1.2.3]" fails at the
        // third group, "[1.2.3.4.5]" at the fourth.
        if (last != (dot == std::string_view::npos))
            return false;
        uint32_t value = 0;
        // ParseDecimal also rejects empty groups, as in "[1..2.3]".
        if (!ParseDecimal(inner.substr(0, dot), value) || value > 255)
            return false;
        if (!last)
            inner.remove_prefix(dot + 1);
    }
    return true;
}

bool IsValidLabel(std::string_view label) {
    // A label starts and ends with a letter or digit, with hyphens only inside; its length is not
    // limited here.
    if (label.empty() || !IsAsciiAlnum(label.front()) || !IsAsciiAlnum(label.back()))
        return false;
    return std::all_of(label.begin(), label.end(), [](char c) { return IsAsciiAlnum(c) || c == '-'; });
}

// "<x>" as the address routines expect it.
std::string WrapAddr(std::string_view addr) {
    // Text that already starts with '<' is kept as it is, even without a closing '>'.
    if (!addr.empty() && addr.front() == '<')
        return std::string(addr);
    std::string wrapped = "<";
    wrapped += addr;
    wrapped += '>';
    return wrapped;
}

std::string TrimOneSeparator(std::string path) {
    // Only one trailing slash goes.
    if (!path.empty() && path.back() == '/')
        path.pop_back();
    return path;
}

bool IsDirectory(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Entries are removed where they are: a symbolic link is deleted as a link, never followed, so the
// deletion cannot reach into another tree.
void DeleteContents(const std::filesystem::path& dir) {
    namespace fs = std::filesystem;
    // Errors are collected in error codes and never thrown; a failure leaves what could not be
    // removed.
    std::error_code ec;
    // Removing entries needs write permission on the folder that holds them.
    fs::permissions(dir, fs::perms::owner_all, fs::perm_options::add | fs::perm_options::nofollow, ec);
    // Listed first, deleted after: removing entries under a running iteration is best avoided.
    std::vector<fs::path> entries;
    // A listing error ends the loop with the entries gathered so far.
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
        entries.push_back(it->path());
    for (const fs::path& entry : entries) {
        std::error_code entryEc;
        // symlink_status reports a link to a folder as a link, so only real folders are descended
        // into.
        if (fs::symlink_status(entry, entryEc).type() == fs::file_type::directory)
            DeleteContents(entry);
        // A folder is removed once its contents are gone; a failure here is ignored.
        fs::remove(entry, entryEc);
    }
}

std::mt19937& PaddingEngine() {
    // thread_local needs no lock; each thread seeds its own engine once from random_device.
    thread_local std::mt19937 engine{std::random_device{}()};
    return engine;
}

} // namespace

// ---- Text --------------------------------------------------------------------------------------

int PosFrom(std::string_view subText, std::string_view text, int from) {
    // Positions are 1-based and 0 means not found, so an empty subText is never found;
    // PosFrom("b", "abc", 1) gives 2.
    if (subText.empty())
        return 0;
    // A from below 1 counts as 1.
    const size_t start = from < 1 ? 0 : static_cast<size_t>(from) - 1;
    if (start > text.size())
        return 0;
    const size_t found = text.find(subText, start);
    return found == std::string_view::npos ? 0 : static_cast<int>(found) + 1;
}

// Example: text "  a b", skipLeading, delimiter " ", remove: the token is "a" and text becomes
// "b".
std::string FetchToken(std::string& text, bool skipLeading, std::string_view delimiter, bool remove) {
    size_t start = 0;
    if (skipLeading && !delimiter.empty()) {
        while (std::string_view(text).substr(start, delimiter.size()) == delimiter)
            start += delimiter.size();
    }
    // With an empty delimiter the whole rest is the token.
    const size_t found = delimiter.empty() ? std::string::npos : text.find(delimiter, start);
    std::string token = text.substr(start, found == std::string::npos ? std::string::npos : found - start);
    // Text is cut past the delimiter; with no delimiter left it becomes empty.
    if (remove) {
        if (found == std::string::npos)
            text.clear();
        else
            text.erase(0, found + delimiter.size());
    }
    return token;
}

std::string EscapeControlChars(std::string_view text) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string result;
    result.reserve(text.size());
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        // Control characters and the blank become %XX in upper-case hex, tab as "%09" and blank as
        // "%20"; bytes from '!' up are kept as they are.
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

// ---- Time of day -------------------------------------------------------------------------------

bool IsValidTime(std::string_view text) {
    std::string full;
    // H:MM, HH:MM, H:MM:SS and HH:MM:SS are brought to HH:MM:SS: "9:05" becomes "09:05:00".
    switch (text.size()) {
    case 4:
        full = "0" + std::string(text) + ":00";
        break;
    case 5:
        full = std::string(text) + ":00";
        break;
    case 7:
        full = "0" + std::string(text);
        break;
    case 8:
        full = std::string(text);
        break;
    default:
        return false;
    }
    const std::string_view t = full;
    uint32_t hours = 0;
    uint32_t minutes = 0;
    uint32_t seconds = 0;
    // The separators are checked at offsets 2 and 5 and each field against its range.
    return ParseDecimal(t.substr(0, 2), hours) && hours < 24 && t[2] == ':' &&
           ParseDecimal(t.substr(3, 2), minutes) && minutes < 60 && t[5] == ':' &&
           ParseDecimal(t.substr(6, 2), seconds) && seconds < 60;
}

int32_t TimeStrToMs(std::string_view text) {
    const size_t length = text.size();
    // The same four lengths as IsValidTime; -1 means no time.
    if (length != 4 && length != 5 && length != 7 && length != 8)
        return -1;
    std::string full = (length == 4 || length == 7) ? "0" + std::string(text) : std::string(text);
    const std::string_view t = full;
    uint32_t hours = 0;
    uint32_t minutes = 0;
    if (!ParseDecimal(t.substr(0, 2), hours) || !ParseDecimal(t.substr(3, 2), minutes))
        return -1;
    // "23:59:59" gives 82800000 + 3540000 + 59000 = 86399000; even "99:99:99" stays far below the
    // int32 limit.
    int32_t ms = static_cast<int32_t>(hours) * 3'600'000 + static_cast<int32_t>(minutes) * 60'000;
    if (length >= 7) {
        uint32_t seconds = 0;
        if (!ParseDecimal(t.substr(6, 2), seconds))
            return -1;
        ms += static_cast<int32_t>(seconds) * 1'000;
    }
    return ms;
}

std::string MsToTimeStr(int32_t ms, bool withSeconds) {
    // A negative value is the "no time" of TimeStrToMs; show it as midnight rather than "-1:-1".
    const int32_t value = std::max<int32_t>(ms, 0);
    // Hours do not wrap at 24: 90000000 ms shows as "25:00".
    auto twoDigits = [](int32_t n) { return n < 10 ? "0" + std::to_string(n) : std::to_string(n); };
    std::string result = twoDigits(value / 3'600'000) + ":" + twoDigits(value / 60'000 % 60);
    if (withSeconds)
        result += ":" + twoDigits(value / 1'000 % 60);
    return result;
}

// ---- IPv4 --------------------------------------------------------------------------------------

bool StrToIPAddr(std::string_view text, uint32_t& addr) {
    addr = 0;
    std::string rest(text);
    std::replace(rest.begin(), rest.end(), ' ', '.');
    uint32_t value = 0;
    // Each of the first three octets must be followed by a dot; the fourth is the remainder, so
    // "1.2.3.4.5" fails because "4.5" is not decimal.
    for (int i = 0; i < 3; ++i) {
        if (rest.find('.') == std::string::npos)
            return false;
        uint32_t part = 0;
        if (!ParseDecimal(FetchToken(rest, false, ".", true), part) || part > 255)
            return false;
        value = (value << 8) | part;
    }
    uint32_t last = 0;
    if (!ParseDecimal(rest, last) || last > 255)
        return false;
    addr = (value << 8) | last;
    return true;
}

// The inverse of StrToIPAddr, highest byte first.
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
    // The 255 limit covers address literals too.
    if (text.empty() || text.size() > 255)
        return false;
    if (text.front() == '[')
        return IsValidAddressLiteral(text);
    // One final dot, as in "example.org.", is allowed; "." alone becomes empty and fails.
    if (text.back() == '.')
        text.remove_suffix(1);
    if (text.empty())
        return false;
    for (;;) {
        const size_t dot = text.find('.');
        // For the last label substr(0, npos) takes the whole rest.
        if (!IsValidLabel(text.substr(0, dot)))
            return false;
        if (dot == std::string_view::npos)
            return true;
        text.remove_prefix(dot + 1);
    }
}

bool IsValidMailPath(std::string_view text) {
    // "<>" passes this test but then fails because its local part is empty.
    if (text.size() < 2 || text.front() != '<' || text.back() != '>')
        return false;
    const size_t closing = text.size() - 1;
    size_t pos = 1;
    // A source route such as "<@a,@b:user@c>" has each of its domains checked.
    if (text[pos] == '@') {
        for (;;) {
            // The group's end must come before the last two characters: a local part has to follow.
            const size_t end = text.find_first_of(",:", pos + 1);
            // "<@a:x>" passes: the colon is at 3 and closing at 5; "<@a:>" fails since no local
            // part can follow.
            if (end == std::string_view::npos || end + 2 > closing)
                return false;
            if (!IsValidDomain(text.substr(pos + 1, end - pos - 1)))
                return false;
            pos = end + 1;
            if (text[end] == ':')
                break;
            // After a comma the next route group must begin with '@'.
            if (text[pos] != '@')
                return false;
        }
    }
    // The search stops before '>'; with no at sign the whole text is one local part, as in
    // "<postmaster>".
    const size_t at = FindAddrAt(text.substr(0, closing), pos);
    if (at == std::string_view::npos)
        return IsValidLocalPart(text.substr(pos, closing - pos));
    return IsValidLocalPart(text.substr(pos, at - pos)) &&
           IsValidDomain(text.substr(at + 1, closing - at - 1));
}

std::string AddrLocalPart(std::string_view addr) {
    const std::string wrapped = WrapAddr(addr);
    const std::string_view w = wrapped;
    // "user@host" gives "user" and "<postmaster>", having no at sign, gives "postmaster".
    size_t end = FindAddrAt(w, 1);
    if (end == std::string_view::npos)
        end = w.find('>', 1);
    return std::string(w.substr(1, end == std::string_view::npos ? std::string_view::npos : end - 1));
}

std::string AddrDomain(std::string_view addr) {
    const std::string wrapped = WrapAddr(addr);
    const std::string_view w = wrapped;
    const size_t at = FindAddrAt(w, 1);
    // Without an at sign the domain is empty.
    if (at == std::string_view::npos)
        return {};
    const size_t end = w.find('>', at + 1);
    return std::string(
        w.substr(at + 1, end == std::string_view::npos ? std::string_view::npos : end - at - 1));
}

// ---- Local recipients --------------------------------------------------------------------------

std::string FindLocalRecipient(std::string_view text, std::string_view domain) {
    // Without a domain every address would count as local.
    if (domain.empty())
        return {};
    // Locale folding keeps every byte in place, so positions found in the copy hold for it.
    std::string lower = LowerLocale(text);
    std::replace(lower.begin(), lower.end(), '\t', ' ');
    const std::string atDomain = "@" + LowerLocale(domain);
    const size_t at = FindDomainAt(lower, atDomain);
    // An at sign at position 0 has no local part before it.
    if (at == std::string::npos || at == 0)
        return {};
    const size_t start = lower.find_last_of("< ", at - 1);
    // An address with no '<' or blank before it, such as one at the very start of the text, gives
    // nothing.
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
    while (!list.empty()) {
        // FetchToken consumes the list, and the last element, having no comma, leaves it empty.
        const std::string element = FetchToken(list, false, ",", true);
        const size_t at = FindDomainAt(element, atDomain);
        if (at == std::string::npos)
            continue;
        // The "<" that opens this address, not one further on in a malformed element.
        const size_t open = at == 0 ? std::string::npos : element.rfind('<', at - 1);
        // An element with no '<' takes its local part from its start.
        const size_t start = open == std::string::npos ? 0 : open + 1;
        if (start < at)
            result += element.substr(start, at - start) + "\r\n";
    }
    return result;
}

// ---- Folders -----------------------------------------------------------------------------------

std::string NormalizeFolder(std::string_view dir) {
    std::string result(dir);
    std::replace(result.begin(), result.end(), '\\', '/');
    // Backslashes become slashes and one trailing slash is ensured; an empty text stays empty.
    if (!result.empty() && result.back() != '/')
        result += '/';
    return result;
}

bool DeleteFolder(const std::string& dir) {
    namespace fs = std::filesystem;
    std::string path(dir);
    std::replace(path.begin(), path.end(), '\\', '/');
    // Trailing slashes are trimmed, but "/" keeps its one character.
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    // Never the current folder or the root, whatever a setting says.
    if (path.empty() || path == "/" || path == ".")
        return false;
    std::error_code ec;
    // symlink_status, so a link given as the folder is removed as a link and its target is left
    // alone.
    const fs::file_status status = fs::symlink_status(path, ec);
    if (ec)
        return false;
    if (status.type() == fs::file_type::directory)
        DeleteContents(path);
    else if (status.type() != fs::file_type::symlink)
        return false;
    return fs::remove(path, ec) && !ec;
}

bool ForceFolder(const std::string& dir) {
    std::string path(dir);
    std::replace(path.begin(), path.end(), '\\', '/');
    path = TrimOneSeparator(std::move(path));
    // An empty path or one of only slashes counts as already there.
    if (path.empty() || path.find_first_not_of('/') == std::string::npos)
        return true;
    if (IsDirectory(path))
        return true;
    // Parents are made first: "a/b/c" makes "a", then "a/b", then "a/b/c".
    const size_t slash = path.rfind('/');
    if (slash != std::string::npos && !ForceFolder(path.substr(0, slash + 1)))
        return false;
    // The mode 0755 is further narrowed by the process umask.
    if (::mkdir(path.c_str(), 0755) == 0)
        return true;
    // Someone else may have created it meanwhile, or the path ends in "." or "..".
    return errno == EEXIST && IsDirectory(path);
}

// ---- Base-36 counter ---------------------------------------------------------------------------

void IncBase36(std::string& counter) {
    static constexpr std::string_view digits = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";
    // The rightmost digit goes first and a carry moves left: "0Z" becomes "10", "ZZ" wraps to "00"
    // without growing, and a character outside the upper-case digit set becomes '0' and ends the
    // step.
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
    std::string t;
    // At least ten bytes: two of length and the text, with random digits after a short text.
    t.reserve(std::max<size_t>(n + 2, 10));
    t += static_cast<char>(n & 0xFF);
    t += static_cast<char>(n >> 8);
    t.append(text.substr(0, n));
    std::uniform_int_distribution<int> digit(0, 9);
    // The padding lies beyond the stored length, so DecodeString drops it.
    while (t.size() < 10)
        t += static_cast<char>('0' + digit(PaddingEngine()));
    for (size_t k = 0; k < t.size(); ++k) {
        // Each byte is keyed by its 1-based position modulo 256, added and then XORed.
        const auto i = static_cast<unsigned>((k + 1) & 0xFF);
        const auto byte = static_cast<unsigned char>(t[k]);
        t[k] = static_cast<char>(((byte + i) & 0xFF) ^ i);
    }
    return t;
}

std::string DecodeString(std::string_view text) {
    if (text.size() < 2)
        return {};
    std::string t(text);
    for (size_t k = 0; k < t.size(); ++k) {
        const auto i = static_cast<unsigned>((k + 1) & 0xFF);
        const auto byte = static_cast<unsigned char>(t[k]);
        // Undoes the add and XOR in reverse order: a length byte 3 at position 1 encodes as
        // (3+1)^1 = 5 and decodes as (5^1)-1 = 3.
        t[k] = static_cast<char>(((byte ^ i) - i) & 0xFF);
    }
    const size_t n =
        static_cast<unsigned char>(t[0]) | (static_cast<size_t>(static_cast<unsigned char>(t[1])) << 8);
    // substr stops at the text's end when the stored length is larger than what is there.
    return t.substr(2, n);
}

// ---- Letter case -------------------------------------------------------------------------------

std::string LowerAscii(std::string_view text) {
    std::string result(text);
    // ASCII letters only; bytes of 128 and over are left as they are.
    std::transform(result.begin(), result.end(), result.begin(), LowerChar);
    return result;
}

std::string UpperAscii(std::string_view text) {
    std::string result(text);
    std::transform(result.begin(), result.end(), result.begin(), UpperChar);
    return result;
}

bool SameTextAscii(std::string_view a, std::string_view b) {
    // Equal lengths are checked first, then each byte is compared with ASCII letters folded.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                              [](char x, char y) { return LowerChar(x) == LowerChar(y); });
}

std::string LowerLocale(std::string_view text) {
    // Cyrillic capitals are two-byte sequences led by D0 (and Ґ by D2); their small letters have the
    // same length, so folding never moves a byte boundary. D0 and D2 are never continuation bytes,
    // which keeps this safe on malformed input too.
    std::string result(text);
    for (size_t k = 0; k < result.size(); ++k) {
        const auto lead = static_cast<unsigned char>(result[k]);
        if (lead < 0x80) {
            // ASCII bytes fold one at a time.
            result[k] = LowerChar(result[k]);
            continue;
        }
        // A lead byte with nothing after it is left as it is.
        if (k + 1 >= result.size())
            break;
        const auto next = static_cast<unsigned char>(result[k + 1]);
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
    // Comparing the lengths first holds because folding never changes a text's length.
    return a.size() == b.size() && LowerLocale(a) == LowerLocale(b);
}

} // namespace mv
