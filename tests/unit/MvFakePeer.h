// The other side of a client under test: a scripted server on a loopback port, a flag between
// threads, bounded waits for jobs and a capture of the log split into its parts.
#pragma once

#include "MvBoundedWait.h"
#include "MvLineClient.h"
#include "base/MvGlobal.h"
#include "log/MvLog.h"
#include "net/client/MvTCPClient.h"
#include "platform/MvSocket.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace mv::test {

using TLines = std::vector<std::string>;

// A one-shot flag that one thread raises and another waits for, never longer than WaitMs.
class TSignal {
public:
    void Raise() {
        std::lock_guard lock(FLock);
        FRaised = true;
        FChanged.notify_all();
    }
    bool Wait() {
        std::unique_lock lock(FLock);
        return FChanged.wait_for(lock, std::chrono::milliseconds(WaitMs), [this] { return FRaised; });
    }

private:
    std::mutex FLock;
    std::condition_variable FChanged;
    bool FRaised = false;
};

// The server's side of one accepted connection.
class TPeer {
public:
    explicit TPeer(std::unique_ptr<TMvConnection> connection) : FConnection(std::move(connection)) {}

    // The next line without CR LF; "<closed>" when the client closed or nothing came in time.
    std::string ReadLine() {
        for (;;) {
            if (std::optional<std::string> line = TakeLine(FBuffer)) {
                Lines.push_back(*line);
                return *line;
            }
            char chunk[4096];
            size_t received = 0;
            TMvReadStatus status = FConnection->Read(chunk, sizeof chunk, WaitMs, received);
            if (status != TMvReadStatus::Data) {
                TimedOut = status == TMvReadStatus::TimedOut;
                return Closed;
            }
            FBuffer.append(chunk, received);
        }
    }
    void Send(const std::string& bytes) { EXPECT_TRUE(FConnection->Write(bytes, WaitMs)); }
    // For a peer that sends until the client leaves: false once it has left.
    bool TrySend(const std::string& bytes) { return FConnection->Write(bytes, WaitMs); }
    void Reply(const std::string& line) { Send(line + "\r\n"); }
    // True when the client closed the connection within the wait (whatever it sent before).
    bool WaitClosed() {
        for (int i = 0; i < 1000; ++i)
            if (ReadLine() == Closed)
                return !TimedOut;
        return false;
    }
    void Close() { FConnection->Shutdown(); }
    // For a switch to TLS in the script.
    TMvConnection& Connection() { return *FConnection; }

    TLines Lines;          // every line received
    bool TimedOut = false; // whether the last "<closed>" was a wait that ran out

private:
    std::unique_ptr<TMvConnection> FConnection;
    std::string FBuffer;
};

// A scripted server on a loopback port: accepts one connection and plays the script on it.
class TFakeServer {
public:
    using TScript = std::function<void(TPeer&)>;

    explicit TFakeServer(TScript script) {
        std::string error;
        EXPECT_TRUE(FListener.Open(0, error)) << error;
        FThread = std::thread([this, script = std::move(script)] {
            int errorCode = 0;
            auto connection = FListener.Accept(WaitMs, errorCode);
            if (!connection)
                return;
            TPeer peer(std::move(connection));
            script(peer);
            FReceived = peer.Lines;
        });
    }
    ~TFakeServer() { Join(); }

    int Port() const { return FListener.BoundPort(); }
    void Join() {
        if (FThread.joinable())
            EndsWithin([this] { FThread.join(); }, JoinLimit, "the scripted server's script");
    }
    // What the client sent; after Join.
    const TLines& Received() const { return FReceived; }
    // Whether a further connection waits in the backlog; after Join and after the client's job.
    bool AnotherConnectionCame() {
        int errorCode = 0;
        return FListener.Accept(200, errorCode) != nullptr;
    }

private:
    TMvListener FListener;
    std::thread FThread;
    TLines FReceived;
};

// A port on which nothing listens: one that was just bound and released again.
inline int UnusedPort() {
    TMvListener listener;
    std::string error;
    EXPECT_TRUE(listener.Open(0, error)) << error;
    return listener.BoundPort();
}

// Runs wait on its own thread for at most WaitMs: a wait that hangs fails the test instead.
inline bool EndsInTime(std::function<void()> wait, const std::string& what = "a wait of the test",
                       const std::source_location& where = std::source_location::current()) {
    return EndsWithin(std::move(wait), std::chrono::milliseconds(WaitMs), what, where);
}
inline bool EndsInTime(TMvTCPClient& client,
                       const std::source_location& where = std::source_location::current()) {
    return EndsInTime([&client] { client.WaitIdle(); }, "the client's jobs (WaitIdle)", where);
}

struct TLogLine {
    char Kind = 0;
    std::string Source, Prefix, Text;
};

// Collects the log lines of a test, whole and split into their parts.
class TLogCapture {
public:
    TLogCapture() : FOldLevel(Log->GetLevel()) {
        Log->SetLevel(llDetail);
        LogSubscription = Log->LineEvents.Subscribe([this](const std::string& line) {
            std::lock_guard lock(FLock);
            FRaw.push_back(line);
            FLines.push_back(Parse(line));
        });
    }
    ~TLogCapture() {
        LogSubscription.Reset();
        Log->SetLevel(FOldLevel);
    }
    TLogCapture(const TLogCapture&) = delete;
    TLogCapture& operator=(const TLogCapture&) = delete;

    void Clear() {
        std::lock_guard lock(FLock);
        FLines.clear();
        FRaw.clear();
    }
    std::vector<TLogLine> Lines() const {
        std::lock_guard lock(FLock);
        return FLines;
    }
    TLines Raw() const {
        std::lock_guard lock(FLock);
        return FRaw;
    }
    std::vector<TLogLine> WithText(const std::string& text) const {
        std::vector<TLogLine> found;
        for (const TLogLine& line : Lines())
            if (line.Text == text)
                found.push_back(line);
        return found;
    }
    size_t Count(char kind, const std::string& text) const {
        auto found = WithText(text);
        return std::count_if(found.begin(), found.end(),
                             [kind](const TLogLine& line) { return line.Kind == kind; });
    }
    bool Has(char kind, const std::string& text) const { return Count(kind, text) > 0; }
    bool AnyStartsWith(const std::string& start) const {
        auto lines = Lines();
        return std::any_of(lines.begin(), lines.end(),
                           [&start](const TLogLine& line) { return line.Text.starts_with(start); });
    }

private:
    static TLogLine Parse(const std::string& line) {
        TLogLine parsed;
        parsed.Kind = line.empty() ? 0 : line[0];
        for (const char* tag : SourceTags) {
            const std::string needle = " " + std::string(tag) + " ";
            size_t at = line.find(needle);
            if (at == std::string::npos)
                continue;
            parsed.Source = tag;
            size_t prefixAt = at + needle.size();
            parsed.Prefix = line.substr(prefixAt, 4);
            parsed.Text = line.size() > prefixAt + 5 ? line.substr(prefixAt + 5) : "";
            break;
        }
        return parsed;
    }

    uint8_t FOldLevel;
    mutable std::mutex FLock;
    std::vector<TLogLine> FLines;
    TLines FRaw;
    // Last, so it ends before the members its observer writes to.
    TMvSubscription LogSubscription;
};

} // namespace mv::test
