// Small shared routines without state: text search and tokenising, time-of-day and IPv4 texts,
// mail address and domain syntax, local-recipient extraction, folders, the base-36 counter and
// the stored-password transform. All texts are byte strings (UTF-8); where a routine speaks of
// positions they count from 1, with 0 meaning "not found". None of them throws.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace mv {

// Text.
int PosFrom(std::string_view subText, std::string_view text, int from);
std::string FetchToken(std::string& text, bool skipLeading, std::string_view delimiter, bool remove);
std::string EscapeControlChars(std::string_view text);

// Time of day ("h:mm", "hh:mm", "h:mm:ss", "hh:mm:ss").
bool IsValidTime(std::string_view text);
int32_t TimeStrToMs(std::string_view text);
std::string MsToTimeStr(int32_t ms, bool withSeconds);

// IPv4 addresses, the first octet in the highest byte.
bool StrToIPAddr(std::string_view text, uint32_t& addr);
std::string IPAddrToStr(uint32_t addr);

// Mail address syntax as written in SMTP commands.
bool IsValidLocalPart(std::string_view text);
bool IsValidDomain(std::string_view text);
bool IsValidMailPath(std::string_view text);
std::string AddrLocalPart(std::string_view addr);
std::string AddrDomain(std::string_view addr);

// Local recipients named in header texts; each result line ends with CR LF.
std::string FindLocalRecipient(std::string_view text, std::string_view domain);
std::string ExtractLocalRecipients(std::string_view text, std::string_view domain);

// Folders. Folder texts use "/" and end with "/"; a "\" is read as a separator too.
bool DeleteFolder(const std::string& dir);
bool ForceFolder(const std::string& dir);
// A folder setting as the file system wants it: "\" becomes "/", and a trailing "/" is ensured
// unless the text is empty.
std::string NormalizeFolder(std::string_view dir);

// Base-36 odometer over "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ", in place.
void IncBase36(std::string& counter);

// Reversible transform of stored passwords (not a cipher: it only keeps them from plain sight).
std::string EncodeString(std::string_view text);
std::string DecodeString(std::string_view text);

// ASCII-only lower/upper case ("the letters A to Z only").
std::string LowerAscii(std::string_view text);
std::string UpperAscii(std::string_view text);
bool SameTextAscii(std::string_view a, std::string_view b);

// Case-insensitive comparison as the system's locale does it: ASCII and Cyrillic letters in UTF-8
// are folded (including Ё/ё); other bytes compare exactly.
std::string LowerLocale(std::string_view text);
bool SameTextLocale(std::string_view a, std::string_view b);

// Constant tables of the log.
extern const char* const SourceTags[8];
extern const char* const WeekdayNames[7];

} // namespace mv
