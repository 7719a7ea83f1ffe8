#include "net/client/MvSMTPLoginCheck.h"

#include "base/MvText.h"
#include "codec/MvMD5.h"
#include "codec/MvMIMECoder.h"
#include "net/client/MvSMTPClient.h"

#include <algorithm>
#include <vector>

namespace mv {

namespace {

constexpr size_t MaxReplyLines = 256;

// SMTP replies, whole, over the shared dialogue.
class TDialogue {
public:
    explicit TDialogue(TMvCheckDialogue& lines) : FLines(lines) {}

    // The whole reply; its lines in Lines, the first line returned.
    std::string Reply() {
        Lines.clear();
        do {
            Lines.push_back(FLines.ReadLine());
            if (Lines.size() > MaxReplyLines)
                EndLoginCheck(TMvLoginCheckStatus::Failed, "Слишком длинный ответ сервера");
        } while (Lines.back().size() >= 4 && Lines.back()[3] == '-');
        return Lines.front();
    }

    void StartTls(const TMvClientSettings& settings) { FLines.StartTls(settings); }

    int Command(const std::string& line) {
        FLines.Send(line);
        return Code(Reply());
    }

    static int Code(const std::string& line) {
        if (line.size() < 3 ||
            !std::all_of(line.begin(), line.begin() + 3, [](char c) { return c >= '0' && c <= '9'; }))
            return -1;
        return std::stoi(line.substr(0, 3));
    }

    std::vector<std::string> Lines;

private:
    TMvCheckDialogue& FLines;
};

std::vector<std::string> Mechanisms(const std::vector<std::string>& ehloReply) {
    std::vector<std::string> names;
    for (const std::string& reply : ehloReply) {
        const std::string line = UpperAscii(reply);
        if (line.size() < 9 || line.compare(4, 4, "AUTH") != 0 || (line[8] != ' ' && line[8] != '='))
            continue;
        std::string rest = line.substr(9);
        for (std::string name; !(name = FetchToken(rest, true, " ", true)).empty();)
            names.push_back(name);
    }
    return names;
}

// The final reply of a login, by the method the relay prefers among those this client knows.
std::string LogIn(TDialogue& dialogue, const TMvSMTPClientSettings& settings,
                  const std::vector<std::string>& mechanisms) {
    const auto offered = [&](const char* name) {
        return std::find(mechanisms.begin(), mechanisms.end(), name) != mechanisms.end();
    };
    if (offered("CRAM-MD5")) {
        if (dialogue.Command("AUTH CRAM-MD5") != 334)
            return dialogue.Lines.front();
        const std::string& prompt = dialogue.Lines.front();
        std::string challenge;
        if (prompt.size() < 4 || !DecodeBase64Strict(std::string_view(prompt).substr(4), challenge)) {
            dialogue.Command("*");
            EndLoginCheck(TMvLoginCheckStatus::Refused,
                          "Сервер прислал неверный запрос аутентификации: " + prompt);
        }
        const std::string digest = LowerAscii(HMACMD5Hex(settings.Password, challenge));
        dialogue.Command(EncodeBase64(settings.UserName + " " + digest));
        return dialogue.Lines.front();
    }
    if (offered("PLAIN")) {
        std::string credentials;
        credentials += '\0';
        credentials += settings.UserName;
        credentials += '\0';
        credentials += settings.Password;
        dialogue.Command("AUTH PLAIN " + EncodeBase64(credentials));
        return dialogue.Lines.front();
    }
    if (dialogue.Command("AUTH LOGIN") != 334 || dialogue.Command(EncodeBase64(settings.UserName)) != 334)
        return dialogue.Lines.front();
    dialogue.Command(EncodeBase64(settings.Password));
    return dialogue.Lines.front();
}

TMvLoginCheckResult Converse(TDialogue& dialogue, const TMvSMTPClientSettings& settings,
                             const std::string& ehloName) {
    if (const std::string greeting = dialogue.Reply(); TDialogue::Code(greeting) != 220)
        return {TMvLoginCheckStatus::Refused, "Сервер отказал в обслуживании: " + greeting};
    std::vector<std::string> mechanisms;
    const bool upgrade = settings.TlsMode == ctmWhenOffered || settings.TlsMode == ctmRequired;
    bool secured = settings.TlsMode == ctmImplicit;
    if (dialogue.Command("EHLO " + ehloName) == 250) {
        if (upgrade && TMvSMTPClient::HasExtension(dialogue.Lines, "STARTTLS")) {
            if (dialogue.Command("STARTTLS") != 220)
                return {TMvLoginCheckStatus::Refused, "Сервер отказал в STARTTLS: " + dialogue.Lines.front()};
            dialogue.StartTls(settings);
            secured = true;
            // The methods offered before TLS count no more.
            if (dialogue.Command("EHLO " + ehloName) != 250)
                return {TMvLoginCheckStatus::Refused,
                        "Сервер отказал в обслуживании: " + dialogue.Lines.front()};
        } else if (settings.TlsMode == ctmRequired) {
            return {TMvLoginCheckStatus::Refused, "Сервер не предлагает STARTTLS"};
        }
        mechanisms = Mechanisms(dialogue.Lines);
    } else if (settings.TlsMode == ctmRequired) {
        return {TMvLoginCheckStatus::Refused, "Сервер не предлагает STARTTLS"};
    } else if (const int code = dialogue.Command("HELO " + ehloName); code != 250) {
        return {TMvLoginCheckStatus::Refused, "Сервер отказал в обслуживании: " + dialogue.Lines.front()};
    }
    if (!settings.UseAuth)
        return {TMvLoginCheckStatus::Greeted, "Соединение установлено (аутентификация не включена)"};
    // As the relay client does: without TLS only CRAM-MD5, unless the mode says plain text.
    const bool plainAllowed = PlainPasswordAllowed(settings.TlsMode, secured);
    if (!plainAllowed)
        std::erase_if(mechanisms, [](const std::string& name) { return name == "PLAIN" || name == "LOGIN"; });
    const bool known = std::any_of(mechanisms.begin(), mechanisms.end(), [](const std::string& name) {
        return name == "CRAM-MD5" || name == "PLAIN" || name == "LOGIN";
    });
    if (!known && !plainAllowed)
        return {TMvLoginCheckStatus::NoAuthOffered,
                "Соединение установлено, но не защищено, а сервер не предлагает CRAM-MD5: пароль открытым "
                "текстом не отправляется"};
    if (!known)
        return {TMvLoginCheckStatus::NoAuthOffered,
                "Соединение установлено, но сервер не предлагает известного способа аутентификации"};
    const std::string verdict = LogIn(dialogue, settings, mechanisms);
    if (TDialogue::Code(verdict) != 235)
        return {TMvLoginCheckStatus::Refused, "Сервер отклонил вход: " + verdict};
    return {TMvLoginCheckStatus::LoggedIn, "Соединение установлено, вход выполнен"};
}

} // namespace

TMvLoginCheckResult CheckSMTPLogin(const TMvSMTPClientSettings& settings, const std::string& ehloName,
                                   const std::atomic<bool>& cancel) {
    return RunLoginCheck(settings, cancel, [&](TMvCheckDialogue& lines) {
        TDialogue dialogue(lines);
        return Converse(dialogue, settings, ehloName);
    });
}

} // namespace mv
