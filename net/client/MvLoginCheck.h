// What the relay client's and the collector's login checks share: their result, and the connection
// and line dialogue under them. A check connects to the values a person typed, logs in, says
// goodbye and reports in a sentence; it never sends or fetches mail.
#pragma once

#include "net/MvLineReader.h"
#include "net/client/MvTCPClient.h"
#include "platform/MvSocket.h"

#include <atomic>
#include <functional>
#include <string>

namespace mv {

enum class TMvLoginCheckStatus {
    LoggedIn,      // the server took the login
    Greeted,       // no login asked for; the server greeted and took EHLO or HELO
    NoAuthOffered, // a login asked for, but the server offers no method this client knows
    Refused,       // the server refused the login or the session
    Failed,        // no connection, no answer in time, connection lost, an overlong reply
    Cancelled
};

struct TMvLoginCheckResult {
    TMvLoginCheckStatus Status = TMvLoginCheckStatus::Failed;
    std::string Text;
};

// Thrown inside a check's dialogue to end it with this result.
struct TMvLoginCheckEnd {
    TMvLoginCheckResult Result;
};

[[noreturn]] void EndLoginCheck(TMvLoginCheckStatus status, std::string text);

// Reads through the shared line reader; waits are cut into slices so that a cancel is seen at once.
// Every failure ends the check (TMvLoginCheckEnd).
class TMvCheckDialogue : private IMvByteSource {
public:
    TMvCheckDialogue(TMvConnection& connection, int timeoutMs, const std::atomic<bool>& cancel);

    std::string ReadLine();
    void Send(const std::string& line);
    // Switches to TLS with the settings' checks, dropping what came before; a failure ends the
    // check with its reason.
    void StartTls(const TMvClientSettings& settings);

private:
    size_t Receive(char* buffer, size_t room) override;
    bool StopRequested() const override { return FCancel.load(); }

    TMvConnection& FConnection;
    const int FTimeoutMs;
    const std::atomic<bool>& FCancel;
    TMvLineReader FReader; // last: reads through this object
};

using TMvCheckConverse = std::function<TMvLoginCheckResult(TMvCheckDialogue&)>;

// Finds the host, connects (with implicit TLS, the handshake first), runs converse and ends with
// QUIT, whose answer changes nothing. Each step waits at most the settings' time-out (60 s when it
// is 0); cancel ends it within ~100 ms.
TMvLoginCheckResult RunLoginCheck(const TMvClientSettings& settings, const std::atomic<bool>& cancel,
                                  const TMvCheckConverse& converse);

} // namespace mv
