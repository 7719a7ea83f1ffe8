// Line-based talk over loopback: the common wait, CR LF line splitting and a plain client that
// reads whole replies.
#pragma once

#include "platform/MvSocket.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace mv::test {

// Every wait of a socket test; long enough for a loaded sanitizer build, short enough to fail.
inline constexpr int WaitMs = 10000;
// What a line read gives when the other side is gone.
inline constexpr const char* Closed = "<closed>";

// Takes the first complete line off buffer, without its CR LF.
inline std::optional<std::string> TakeLine(std::string& buffer) {
    size_t end = buffer.find("\r\n");
    if (end == std::string::npos)
        return std::nullopt;
    std::string line = buffer.substr(0, end);
    buffer.erase(0, end + 2);
    return line;
}

// A plain client that reads whole replies (all lines of a multi-line reply joined with "\n"). A
// reply that does not come gives "<closed>" or "<timeout>" instead of hanging.
class TLineClient {
public:
    explicit TLineClient(int port) {
        std::string error;
        FConnection = TMvConnection::Connect("127.0.0.1", port, WaitMs, error);
        EXPECT_NE(FConnection, nullptr) << error;
    }

    void Send(std::string_view bytes) { EXPECT_TRUE(FConnection && FConnection->Write(bytes, WaitMs)); }

    std::string ReadLine() {
        for (;;) {
            if (std::optional<std::string> line = TakeLine(FBuffer))
                return *line;
            if (!FConnection)
                return Closed;
            char chunk[4096];
            size_t received = 0;
            TMvReadStatus status = FConnection->Read(chunk, sizeof chunk, WaitMs, received);
            if (status == TMvReadStatus::TimedOut)
                return "<timeout>";
            if (status != TMvReadStatus::Data)
                return Closed;
            FBuffer.append(chunk, received);
        }
    }

    // A reply with its continuation lines ("250-..."), joined by "\n".
    std::string Reply() {
        std::string reply = ReadLine();
        for (std::string line = reply; line.size() >= 4 && line[3] == '-';) {
            line = ReadLine();
            reply += "\n" + line;
        }
        return reply;
    }

    std::string Command(const std::string& line) {
        Send(line + "\r\n");
        return Reply();
    }

    void Close() { FConnection.reset(); }

private:
    std::unique_ptr<TMvConnection> FConnection;
    std::string FBuffer;
};

} // namespace mv::test
