/*
 * Reads a message file's size and its envelope, and parses a message's header section into
 * "Name=value" entries. LoadFromFile takes the size from stat and the sender and recipients from
 * the ".inf" beside the file, using SplitLines. ReadHeadersFromFile reads at most MaxHeaderBytes,
 * stopping early at the empty line, and passes the text to ReadHeadersFromText. That function
 * joins folded lines and merges repeated fields through THeaderList. HasHeader and HeaderValue
 * look up entries by name, ignoring letter case.
 */
#include "store/MvMessage.h"

#include "base/MvException.h"
#include "base/MvText.h"
#include "platform/MvFd.h"
#include "platform/MvFiles.h"

#include <algorithm>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_map>

namespace mv {

TMvStrings SplitLines(std::string_view text) {
    TMvStrings lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find_first_of("\r\n", start);
        if (end == std::string_view::npos) {
            lines.emplace_back(text.substr(start));
            break;
        }
        lines.emplace_back(text.substr(start, end - start));
        // CR LF is taken as one line end, and a lone CR or LF as one each: "a\r\rb" gives "a", "",
        // "b". A final line end adds no empty last line, because the loop stops once start reaches
        // the end.
        start = end + ((text[end] == '\r' && end + 1 < text.size() && text[end + 1] == '\n') ? 2 : 1);
    }
    return lines;
}

std::string FormatEnvelope(const std::string& sender, const TMvStrings& recipients) {
    std::string text = sender + "\r\n";
    for (const std::string& recipient : recipients)
        text += recipient + "\r\n";
    return text;
}

void TMvMessage::LoadFromFile(const std::string& path) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0)
        throw EMvException(path + ": " + SystemErrorText(errno));
    size_t slash = path.rfind('/');
    FileName = slash == std::string::npos ? path : path.substr(slash + 1);
    Size = st.st_size;
    Sender.clear();
    Recipients.clear();
    std::string envelope;
    int error = 0;
    // A missing or unreadable envelope only leaves Sender and Recipients empty; only a missing
    // message file throws.
    if (!ReadWholeFile(ChangeFileExt(path, ".inf"), envelope, error))
        return;
    TMvStrings lines = SplitLines(envelope);
    if (lines.empty())
        return;
    Sender = lines.front();
    Recipients.assign(lines.begin() + 1, lines.end());
}

void TMvMessage::ReadHeaders(const std::string& folder, TMvStrings& list) const {
    ReadHeadersFromFile(folder + FileName, list);
}

std::string TMvMessage::UniqueId() const {
    // "ABC.msg" gives "ABC"; a name without a period is returned whole.
    return FileName.substr(0, FileName.find('.'));
}

namespace {

// The entries of a header list by lower-cased name, so that merging a repeated field does not
// search the whole list for every line.
class THeaderList {
public:
    explicit THeaderList(TMvStrings& list) : FList(list) {}

    void Add(const std::string& header) {
        const size_t eq = header.find('=');
        if (eq == std::string::npos) {
            FList.push_back(header);
            return;
        }
        // The key is the lower-cased name before '=', mapped to the entry's position. A repeat
        // appends a comma and everything after its '=' to the first entry, so "To= a" then "to= b"
        // gives "To= a, b".
        const auto [it, added] =
            FIndex.try_emplace(LowerAscii(std::string_view(header.data(), eq)), FList.size());
        if (added) {
            FList.push_back(header);
            return;
        }
        std::string& entry = FList[it->second];
        entry += ',';
        entry.append(header, eq + 1);
    }

private:
    TMvStrings& FList;
    std::unordered_map<std::string, size_t> FIndex;
};

std::string MakePending(std::string_view line) {
    std::string pending(line);
    size_t colon = pending.find(':');
    // Only the first colon becomes '=': "Subject: a:b" gives "Subject= a:b". A line without a
    // colon stays an unindexed entry of its own.
    if (colon != std::string::npos)
        pending[colon] = '=';
    return pending;
}

} // namespace

void ReadHeadersFromText(std::string_view text, TMvStrings& list) {
    list.clear();
    THeaderList headers(list);
    size_t start = 0;
    bool first = true;
    std::string pending;
    bool havePending = false;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        size_t next = end == std::string_view::npos ? text.size() : end + 1;
        if (end == std::string_view::npos)
            end = text.size();
        std::string_view line = text.substr(start, end - start);
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        start = next;
        // Because this check comes before the empty-line test, an empty first line becomes an
        // empty entry and does not end the section.
        if (first) {
            // The first line always starts a header, whatever it holds.
            pending = MakePending(line);
            havePending = true;
            first = false;
            continue;
        }
        if (line.empty())
            break;
        if (line.front() == ' ' || line.front() == '\t') {
            // The folded line is appended with its leading blank kept.
            pending.append(line);
            continue;
        }
        // A header is added only when the next one starts, so all its folded lines are joined
        // before any merging.
        headers.Add(pending);
        pending = MakePending(line);
    }
    if (havePending)
        headers.Add(pending);
    // The defaults are added after parsing, so every list from this function has From and To
    // entries.
    if (!HasHeader(list, "From"))
        list.push_back("From=unknown-sender");
    if (!HasHeader(list, "To"))
        list.push_back("To=unknown-recipients");
}

void ReadHeadersFromFile(const std::string& path, TMvStrings& list) {
    TMvFd file(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file.IsOpen())
        throw EMvException(path + ": " + SystemErrorText(errno));
    // Read only as far as the empty line that ends the header section, and no further than the cap.
    std::string text;
    char buffer[16384];
    while (text.size() < MaxHeaderBytes) {
        ssize_t n = ReadSome(file.Get(), buffer, std::min(sizeof buffer, MaxHeaderBytes - text.size()));
        if (n <= 0)
            break;
        // Searching from three bytes before the new data finds an end split across reads, such as
        // "\n\r" ending one read and "\n" starting the next.
        size_t searchFrom = text.size() >= 3 ? text.size() - 3 : 0;
        text.append(buffer, static_cast<size_t>(n));
        if (text.find("\n\r\n", searchFrom) != std::string::npos ||
            text.find("\n\n", searchFrom) != std::string::npos)
            break;
    }
    file.Reset();
    ReadHeadersFromText(text, list);
}

bool HasHeader(const TMvStrings& list, std::string_view name) {
    for (const std::string& entry : list) {
        size_t eq = entry.find('=');
        if (eq != std::string::npos && SameTextAscii(std::string_view(entry.data(), eq), name))
            return true;
    }
    return false;
}

std::string HeaderValue(const TMvStrings& list, std::string_view name) {
    for (const std::string& entry : list) {
        size_t eq = entry.find('=');
        if (eq != std::string::npos && SameTextAscii(std::string_view(entry.data(), eq), name))
            return entry.substr(eq + 1);
    }
    return {};
}

} // namespace mv
