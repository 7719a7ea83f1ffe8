#include "net/client/MvPOP3LoginCheck.h"

#include "base/MvText.h"

#include <string>

namespace mv {

namespace {

bool Positive(const std::string& reply) {
    return reply.rfind("+OK", 0) == 0;
}

// The final reply of the login; timestamp is the greeting's APOP challenge.
std::string LogIn(TMvCheckDialogue& dialogue, const TMvPOP3ClientSettings& settings,
                  const std::string& timestamp) {
    if (settings.UseAPOP) {
        dialogue.Send("APOP " + settings.UserName + " " + APOPDigest(timestamp, settings.Password));
        return dialogue.ReadLine();
    }
    dialogue.Send("USER " + settings.UserName);
    if (std::string reply = dialogue.ReadLine(); !Positive(reply))
        return reply;
    dialogue.Send("PASS " + settings.Password);
    return dialogue.ReadLine();
}

// Whether CAPA lists STLS; a server without CAPA offers nothing.
bool OffersStls(TMvCheckDialogue& dialogue) {
    constexpr int MaxCapabilities = 256;
    dialogue.Send("CAPA");
    if (!Positive(dialogue.ReadLine()))
        return false;
    bool offered = false;
    int count = 0;
    for (std::string line = dialogue.ReadLine(); line != "."; line = dialogue.ReadLine()) {
        if (++count > MaxCapabilities)
            EndLoginCheck(TMvLoginCheckStatus::Failed, "Слишком длинный ответ сервера");
        offered = offered || UpperAscii(line) == "STLS";
    }
    return offered;
}

TMvLoginCheckResult Converse(TMvCheckDialogue& dialogue, const TMvPOP3ClientSettings& settings) {
    const std::string greeting = dialogue.ReadLine();
    if (!Positive(greeting))
        return {TMvLoginCheckStatus::Refused, "Сервер отказал в обслуживании: " + greeting};
    bool secured = settings.TlsMode == ctmImplicit;
    if (settings.TlsMode == ctmWhenOffered || settings.TlsMode == ctmRequired) {
        if (OffersStls(dialogue)) {
            dialogue.Send("STLS");
            if (const std::string reply = dialogue.ReadLine(); !Positive(reply))
                return {TMvLoginCheckStatus::Refused, "Сервер отказал в STLS: " + reply};
            dialogue.StartTls(settings);
            secured = true;
        } else if (settings.TlsMode == ctmRequired) {
            return {TMvLoginCheckStatus::Refused, "Сервер не предлагает STLS"};
        }
    }
    const std::string timestamp = APOPTimestamp(greeting);
    // Without a challenge a digest would be a plain hash of the password: nothing is sent.
    if (settings.UseAPOP && timestamp.empty())
        return {TMvLoginCheckStatus::NoAuthOffered,
                "Соединение установлено, но сервер не предлагает APOP: в приветствии нет метки времени"};
    // As the collector does: USER/PASS never in the clear unless the mode says plain text.
    if (!settings.UseAPOP && !PlainPasswordAllowed(settings.TlsMode, secured))
        return {TMvLoginCheckStatus::NoAuthOffered, "Соединение установлено, но не защищено: пароль открытым "
                                                    "текстом не отправляется (включите APOP)"};
    if (const std::string verdict = LogIn(dialogue, settings, timestamp); !Positive(verdict))
        return {TMvLoginCheckStatus::Refused, "Сервер отклонил вход: " + verdict};
    return {TMvLoginCheckStatus::LoggedIn, "Соединение установлено, вход выполнен"};
}

} // namespace

TMvLoginCheckResult CheckPOP3Login(const TMvPOP3ClientSettings& settings, const std::atomic<bool>& cancel) {
    return RunLoginCheck(settings, cancel,
                         [&](TMvCheckDialogue& dialogue) { return Converse(dialogue, settings); });
}

} // namespace mv
