#include "net/client/MvSMTPDialogue.h"

#include "base/MvText.h"
#include "codec/MvMD5.h"
#include "codec/MvMIMECoder.h"

#include <algorithm>
#include <initializer_list>

namespace mv {

namespace {

constexpr int ServiceReadyCode = 220;
constexpr int OkCode = 250;
constexpr int ContinueCode = 334;
constexpr int LoggedInCode = 235;
// Replies that say the login is wrong.
constexpr int AuthFailedCode = 535;
constexpr const char* MaskedCredential = "********";
constexpr const char* MaskedAuthPlain = "AUTH PLAIN ********";

// The names of the AUTH lines of an EHLO reply, in upper case.
std::vector<std::string> MechanismsOf(const std::vector<std::string>& ehloReply) {
    std::vector<std::string> names;
    for (const std::string& reply : ehloReply) {
        const std::string line = UpperAscii(reply);
        // "250-AUTH LOGIN PLAIN" and the older "250-AUTH=LOGIN PLAIN" name the same mechanisms.
        if (line.size() < 9 || line.compare(4, 4, "AUTH") != 0 || (line[8] != ' ' && line[8] != '='))
            continue;
        std::string rest = line.substr(9);
        for (std::string name; !(name = FetchToken(rest, true, " ", true)).empty();)
            names.push_back(name);
    }
    return names;
}

class TRelayDialogue {
public:
    TRelayDialogue(IMvLineTransport& transport, const TMvSMTPClientSettings& settings,
                   const std::string& name)
        : FTransport(transport), FSettings(settings), FName(name) {}

    TMvSMTPGreeting Run() {
        Expect(SMTPReplyCode(ReadReplyLines(FTransport, FLines)), {ServiceReadyCode});
        TMvSMTPGreeting result;
        bool authenticating = false;
        try {
            Command("EHLO " + FName, {OkCode});
            // What the relay offered before TLS counts no more, AUTH above all.
            if (UpgradeToTls())
                Command("EHLO " + FName, {OkCode});
            result.Mechanisms = MechanismsOf(FLines);
            authenticating = FSettings.UseAuth;
            if (FSettings.UseAuth)
                result.Login = LogIn(result.Mechanisms, result.Reply);
        } catch (const EMvProtocolReplyError& error) {
            if (FTransport.StopRequested())
                throw;
            // Wrong credentials stay wrong without a login: every message would be refused.
            if (authenticating && error.ReplyCode == AuthFailedCode)
                throw EMvLoginRefused(error.what());
            // A relay without EHLO cannot offer STARTTLS either.
            if (FSettings.TlsMode == ctmRequired && !FTransport.TlsActive())
                throw NotOffered();
            // An old relay, or a mechanism it does not take after all: go on as a plain client;
            // refusals follow if the relay needs a login.
            Command("HELO " + FName, {OkCode});
            if (authenticating) {
                result.Login = FChallengeBroken ? TMvSMTPLogin::BadChallenge : TMvSMTPLogin::NotTaken;
                result.Reply = error.what();
            } else if (FSettings.UseAuth) {
                result.Login = TMvSMTPLogin::NoMechanism;
            }
        }
        return result;
    }

private:
    // Sends line and reads the reply into FLines; an unexpected code (any is expected when
    // allowed is empty) raises EMvProtocolReplyError with the reply's first line.
    int Command(std::string_view line, std::initializer_list<int> allowed, std::string_view masked = {}) {
        FTransport.SendLine(line, masked);
        const int code = SMTPReplyCode(ReadReplyLines(FTransport, FLines));
        Expect(code, allowed);
        return code;
    }

    void Expect(int code, std::initializer_list<int> allowed) const {
        if (allowed.size() != 0 && std::find(allowed.begin(), allowed.end(), code) == allowed.end())
            throw EMvProtocolReplyError(code, FLines.empty() ? std::string() : FLines.front());
    }

    // STARTTLS when the mode asks for it and the EHLO reply in FLines offers it; true once the
    // connection is secured.
    bool UpgradeToTls() {
        const TMvClientTlsMode mode = FSettings.TlsMode;
        if (mode != ctmWhenOffered && mode != ctmRequired)
            return false;
        if (!HasSMTPExtension(FLines, "STARTTLS")) {
            if (mode == ctmRequired)
                throw NotOffered();
            return false; // plain, as the settings allow when the relay offers no TLS
        }
        FTransport.SendLine("STARTTLS", {});
        const std::string reply = ReadReplyLines(FTransport, FLines);
        // Offered but refused: going on in the clear would let anyone in between strip TLS.
        if (SMTPReplyCode(reply) != ServiceReadyCode)
            throw EMvUpgradeRefused(FormatText("Сервер %s отказал в STARTTLS (%s)", {FSettings.Host, reply}),
                                    reply);
        FTransport.StartTls();
        return true;
    }

    EMvUpgradeRefused NotOffered() const {
        return EMvUpgradeRefused(FormatText("Сервер %s не предлагает STARTTLS", {FSettings.Host}), {});
    }

    TMvSMTPLogin LogIn(const std::vector<std::string>& mechanisms, std::string& reply) {
        auto announced = [&mechanisms](std::string_view name) {
            return std::find(mechanisms.begin(), mechanisms.end(), name) != mechanisms.end();
        };
        if (announced("CRAM-MD5"))
            return AuthCramMD5(reply);
        if (!announced("PLAIN") && !announced("LOGIN"))
            return TMvSMTPLogin::NoMechanism;
        // The session goes on without a login: the relay may take the office's mail all the same.
        if (!PlainPasswordAllowed(FSettings.TlsMode, FTransport.TlsActive()))
            return TMvSMTPLogin::PlainSkipped;
        return announced("PLAIN") ? AuthPlain(reply) : AuthLogin(reply);
    }

    TMvSMTPLogin AuthCramMD5(std::string& reply) {
        Command("AUTH CRAM-MD5", {ContinueCode});
        const std::string prompt = FLines.front();
        std::string challenge;
        if (!DecodeBase64Strict(prompt.size() > 4 ? std::string_view(prompt).substr(4) : "", challenge)) {
            // Cancel the exchange so that the relay takes the HELO that follows as a command.
            Command("*", {});
            FChallengeBroken = true;
            throw EMvProtocolReplyError(SMTPReplyCode(prompt), prompt);
        }
        const std::string digest = LowerAscii(HMACMD5Hex(FSettings.Password, challenge));
        return FinishAuth(EncodeBase64(FSettings.UserName + " " + digest), MaskedCredential, reply);
    }

    TMvSMTPLogin AuthPlain(std::string& reply) {
        std::string credentials;
        credentials += '\0';
        credentials += FSettings.UserName;
        credentials += '\0';
        credentials += FSettings.Password;
        return FinishAuth("AUTH PLAIN " + EncodeBase64(credentials), MaskedAuthPlain, reply);
    }

    TMvSMTPLogin AuthLogin(std::string& reply) {
        Command("AUTH LOGIN", {ContinueCode});
        Command(EncodeBase64(FSettings.UserName), {ContinueCode}, MaskedCredential);
        return FinishAuth(EncodeBase64(FSettings.Password), MaskedCredential, reply);
    }

    // The last step of a login. Any verdict but a wrong login goes on; a refusal that matters
    // shows at MAIL. A wrong login (535) raises EMvProtocolReplyError.
    TMvSMTPLogin FinishAuth(std::string_view line, std::string_view masked, std::string& reply) {
        const int code = Command(line, {}, masked);
        if (code == AuthFailedCode)
            throw EMvProtocolReplyError(code, FLines.front());
        if (code == LoggedInCode)
            return TMvSMTPLogin::LoggedIn;
        reply = FLines.front();
        return TMvSMTPLogin::NotTaken;
    }

    IMvLineTransport& FTransport;
    const TMvSMTPClientSettings& FSettings;
    const std::string& FName;
    std::vector<std::string> FLines; // the last reply
    bool FChallengeBroken = false;
};

} // namespace

int SMTPReplyCode(std::string_view line) {
    if (line.size() < 3)
        return -1;
    int code = 0;
    for (size_t i = 0; i < 3; ++i) {
        if (line[i] < '0' || line[i] > '9')
            return -1;
        code = code * 10 + (line[i] - '0');
    }
    return code;
}

bool HasSMTPExtension(const std::vector<std::string>& ehloReply, std::string_view keyword) {
    // "250-STARTTLS" or "250 STARTTLS", after the greeting line of the reply.
    for (size_t i = 1; i < ehloReply.size(); ++i) {
        const std::string& line = ehloReply[i];
        if (line.size() < 4 + keyword.size())
            continue;
        const std::string_view word = std::string_view(line).substr(4);
        if (SameTextAscii(word.substr(0, keyword.size()), keyword) &&
            (word.size() == keyword.size() || word[keyword.size()] == ' '))
            return true;
    }
    return false;
}

TMvSMTPGreeting GreetRelay(IMvLineTransport& transport, const TMvSMTPClientSettings& settings,
                           const std::string& ehloName) {
    return TRelayDialogue(transport, settings, ehloName).Run();
}

} // namespace mv
