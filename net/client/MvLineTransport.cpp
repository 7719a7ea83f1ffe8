/*
 * Reads one multi-line reply, where "NNN-" lines continue and an "NNN " line ends it. Each line is
 * counted against line and byte limits, so a peer cannot grow memory without bound.
 */
#include "net/client/MvLineTransport.h"

#include "base/MvText.h"
#include "net/client/MvTCPClient.h"

namespace mv {

namespace {
constexpr const char* ReplyTooLongText = "Слишком длинный ответ сервера";
}

std::string ReadReplyLines(IMvLineTransport& transport, std::vector<std::string>& lines) {
    lines.clear();
    size_t bytes = 0;
    // A peer that never ends a line or a reply must not grow the client without bound.
    auto take = [&](std::string line) {
        bytes += line.size();
        if (transport.LastLineCut() || lines.size() >= MaxReplyLines || bytes > MaxReplyBytes)
            throw EMvPeerTooLong(ReplyTooLongText);
        lines.push_back(std::move(line));
    };
    take(transport.ReadLine());
    // This is a copy, because later push_back calls may reallocate lines and leave a reference to
    // the front dangling.
    const std::string first = lines.front();
    if (first.size() > 3 && first[3] == '-') {
        std::string last = first.substr(0, 3) + " ";
        for (;;) {
            take(transport.ReadLine());
            const std::string& line = lines.back();
            // A line shorter than four characters also ends the reply. The code compares
            // case-insensitively: a first line "250-mx" makes last "250 ".
            if (line.size() < 4 || SameTextAscii(std::string_view(line).substr(0, 4), last))
                break;
            if (transport.StopRequested())
                break;
        }
    }
    return lines.front();
}

} // namespace mv
