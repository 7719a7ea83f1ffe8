// A message held by the system is a pair of files with one base name: "NAME.msg" with the text as
// it travelled (every line ends with CR LF, a leading period keeps its extra period) and,
// optionally, "NAME.inf" with the envelope: the sender on line 1 (empty for "<>"), then one
// recipient per line. TMvMessage describes one such file; it belongs to one thread at a time.
#pragma once

#include "base/MvText.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace mv {

class TMvMessage {
public:
    // Fills FileName, Size, Sender and Recipients from the message file at path and the envelope
    // file beside it; Deleted is left as it is. Throws EMvException when the message file is gone.
    void LoadFromFile(const std::string& path);

    // The header section of this message, kept in folder, as "Name= value" entries.
    void ReadHeaders(const std::string& folder, TMvStrings& list) const;

    // FileName up to its first period: the message's POP3 unique-id.
    std::string UniqueId() const;

    std::string FileName;
    int64_t Size = 0;
    bool Deleted = false;
    std::string Sender;
    TMvStrings Recipients;
};

using TMvMessageCollection = std::vector<TMvMessage>;

// A header section is read up to this many bytes; what lies beyond is not looked at.
constexpr size_t MaxHeaderBytes = 256 * 1024;

// Header parsing on its own, for a message file anywhere; at most MaxHeaderBytes are read.
void ReadHeadersFromFile(const std::string& path, TMvStrings& list);
// Header parsing of a header section already in memory (up to the first empty line).
void ReadHeadersFromText(std::string_view text, TMvStrings& list);

// The value of the entry named name (letter case ignored), without the "=" ; empty when absent.
std::string HeaderValue(const TMvStrings& list, std::string_view name);
bool HasHeader(const TMvStrings& list, std::string_view name);

// Envelope file contents: lines ended by CR LF.
std::string FormatEnvelope(const std::string& sender, const TMvStrings& recipients);
// Splits text into lines ended by CR LF, LF or CR.
TMvStrings SplitLines(std::string_view text);

} // namespace mv
