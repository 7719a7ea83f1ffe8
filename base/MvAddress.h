// Addresses: IPv4 texts, mail address syntax as written in SMTP commands, and the local
// recipients named in header texts. None of them throws.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace mv {

// IPv4 addresses, the first octet in the highest byte.
bool StrToIPAddr(std::string_view text, uint32_t& addr);
std::string IPAddrToStr(uint32_t addr);

bool IsValidLocalPart(std::string_view text);
bool IsValidDomain(std::string_view text);
bool IsValidMailPath(std::string_view text);
std::string AddrLocalPart(std::string_view addr);
std::string AddrDomain(std::string_view addr);
// The sender a "From" header value names: the address in angle brackets, else the value without
// blanks at its ends. Empty when the value names none.
std::string SenderFromHeader(std::string_view from);

// Local recipients named in header texts; each result line ends with CR LF.
std::string FindLocalRecipient(std::string_view text, std::string_view domain);
std::string ExtractLocalRecipients(std::string_view text, std::string_view domain);

} // namespace mv
