#include "net/client/MvPOP3Dialogue.h"

#include "base/MvException.h"
#include "base/MvText.h"

#include <algorithm>
#include <vector>

namespace mv {

namespace {

constexpr int ReplyError = 1;

class TMailboxDialogue {
public:
    TMailboxDialogue(IMvLineTransport& transport, const TMvPOP3ClientSettings& settings)
        : FTransport(transport), FSettings(settings) {}

    std::string Open() {
        const std::string greeting = ReadReplyLines(FTransport, FLines);
        if (!IsPOP3Positive(greeting))
            throw EMvProtocolReplyError(ReplyError, greeting);
        UpgradeToTls();
        return greeting;
    }

    TMvPOP3LoginResult LogIn(const std::string& greeting) {
        try {
            if (FSettings.UseAPOP) {
                // Without a challenge there is nothing to prove the password with; a digest of the
                // password alone would hand the server a plain hash of it.
                const std::string timestamp = APOPTimestamp(greeting);
                if (timestamp.empty())
                    return {TMvPOP3Login::NoTimestamp, {}};
                Command("APOP " + FSettings.UserName + " " + APOPDigest(timestamp, FSettings.Password));
            } else if (!PlainPasswordAllowed(FSettings.TlsMode, FTransport.TlsActive())) {
                // Whoever stripped STLS on the way would read the password.
                return {TMvPOP3Login::PlainSkipped, {}};
            } else {
                Command("USER " + FSettings.UserName);
                Command("PASS " + FSettings.Password);
            }
        } catch (const EMvProtocolReplyError& refusal) {
            return {TMvPOP3Login::Refused, refusal.what()};
        }
        return {TMvPOP3Login::LoggedIn, {}};
    }

private:
    // Sends line; a negative reply raises EMvProtocolReplyError with it.
    void Command(const std::string& line) {
        FTransport.SendLine(line, {});
        if (const std::string reply = ReadReplyLines(FTransport, FLines); !IsPOP3Positive(reply))
            throw EMvProtocolReplyError(ReplyError, reply);
    }

    // STLS when the mode asks for it and CAPA offers it.
    void UpgradeToTls() {
        const TMvClientTlsMode mode = FSettings.TlsMode;
        if (mode != ctmWhenOffered && mode != ctmRequired)
            return;
        const std::vector<std::string> capabilities = ReadCapabilities();
        if (std::find(capabilities.begin(), capabilities.end(), "STLS") == capabilities.end()) {
            if (mode == ctmWhenOffered)
                return; // plain, as the settings allow when the server offers no TLS
            throw EMvUpgradeRefused(FormatText("Сервер %s не предлагает STLS", {FSettings.Host}), {});
        }
        FTransport.SendLine("STLS", {});
        const std::string reply = ReadReplyLines(FTransport, FLines);
        // Offered but refused: going on in the clear would let anyone in between strip TLS.
        if (!IsPOP3Positive(reply))
            throw EMvUpgradeRefused(FormatText("Сервер %s отказал в STLS (%s)", {FSettings.Host, reply}),
                                    reply);
        FTransport.StartTls();
    }

    // The CAPA list's keywords in upper case; empty when the server does not know CAPA.
    std::vector<std::string> ReadCapabilities() {
        FTransport.SendLine("CAPA", {});
        if (!IsPOP3Positive(ReadReplyLines(FTransport, FLines)))
            return {}; // a server from before CAPA offers no STLS
        std::vector<std::string> capabilities;
        size_t bytes = 0;
        for (std::string line = FTransport.ReadLine(); line != "."; line = FTransport.ReadLine()) {
            bytes += line.size();
            if (FTransport.LastLineCut() || capabilities.size() >= MaxReplyLines || bytes > MaxReplyBytes)
                throw EMvPeerTooLong("Слишком длинный ответ сервера");
            if (FTransport.StopRequested())
                throw EMvException("Прием прерван");
            capabilities.push_back(UpperAscii(FetchToken(line, true, " ", true)));
        }
        return capabilities;
    }

    IMvLineTransport& FTransport;
    const TMvPOP3ClientSettings& FSettings;
    std::vector<std::string> FLines; // the last reply
};

} // namespace

bool IsPOP3Positive(std::string_view line) {
    return line.starts_with("+OK");
}

std::string OpenMailbox(IMvLineTransport& transport, const TMvPOP3ClientSettings& settings) {
    return TMailboxDialogue(transport, settings).Open();
}

TMvPOP3LoginResult LogInToMailbox(IMvLineTransport& transport, const TMvPOP3ClientSettings& settings,
                                  const std::string& greeting) {
    return TMailboxDialogue(transport, settings).LogIn(greeting);
}

} // namespace mv
