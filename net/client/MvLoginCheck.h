// What the relay client's and the collector's login checks share: their result, and the connection
// and line dialogue under them. A check connects to the values a person typed, logs in, says
// goodbye and reports in a sentence; it never sends or fetches mail.
#pragma once

#include "net/MvLineReader.h"
#include "net/client/MvLineTransport.h"
#include "net/client/MvTCPClient.h"
#include "platform/MvSocket.h"

#include <atomic>
#include <functional>
#include <string>
#include <string_view>

namespace mv {

enum class TMvLoginCheckStatus {
    LoggedIn,      // the server took the login
    Greeted,       // no login asked for; the server greeted and took EHLO or HELO
    NoAuthOffered, // a login asked for, but none made: no method this client knows (or may use
                   // here) is offered, or the relay's method failed short of refusing the login;
                   // the relay client then sends without one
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

// The check's side of the line dialogue (MvLineTransport.h): reads through the shared line reader,
// with waits cut into slices so that a cancel is seen at once; logs nothing. Every failure ends
// the check (TMvLoginCheckEnd).
class TMvCheckDialogue : private IMvByteSource, public IMvLineTransport {
public:
    TMvCheckDialogue(TMvConnection& connection, const TMvClientSettings& settings, int timeoutMs,
                     const std::atomic<bool>& cancel);

    std::string ReadLine() override;
    bool LastLineCut() const override { return FReader.LastLineCut(); }
    void SendLine(std::string_view line, std::string_view maskedForLog = {}) override;
    // Switches to TLS with the settings' checks, dropping what came before; a failure ends the
    // check with its reason.
    void StartTls() override;
    bool TlsActive() const override { return FTlsActive; }
    bool StopRequested() const override { return FCancel.load(); }

private:
    size_t Receive(char* buffer, size_t room) override;

    TMvConnection& FConnection;
    const TMvClientSettings& FSettings;
    const int FTimeoutMs;
    const std::atomic<bool>& FCancel;
    bool FTlsActive = false;
    TMvLineReader FReader; // last: reads through this object
};

using TMvCheckConverse = std::function<TMvLoginCheckResult(TMvCheckDialogue&)>;

// Finds the host, connects (with implicit TLS, the handshake first), runs converse and ends with
// QUIT, whose answer changes nothing. What the shared dialogues throw becomes the result: the
// upgrade the TLS mode asks for (upgradeCommand, STARTTLS or STLS) not offered or refused, the
// greeting refused, an overlong reply. Each step waits at most the settings' time-out (60 s when
// it is 0); cancel ends it within ~100 ms.
TMvLoginCheckResult RunLoginCheck(const TMvClientSettings& settings, const std::atomic<bool>& cancel,
                                  const std::string& upgradeCommand, const TMvCheckConverse& converse);

} // namespace mv
