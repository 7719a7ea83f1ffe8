/*
 * Runs the same relay dialogue as the client's job, over a check connection, and turns its outcome
 * into a status and a sentence. CheckSMTPLogin hands RunLoginCheck a callback. Converse runs
 * GreetRelay through that callback and passes the greeting to Verdict. Only a wrong login is
 * caught and reported as Refused; every other exception leaves Converse.
 */
#include "net/client/MvSMTPLoginCheck.h"

#include "net/client/MvSMTPDialogue.h"

namespace mv {

namespace {

constexpr const char* LoggedInText = "Соединение установлено, вход выполнен";
constexpr const char* NotLoggedInText = "Соединение установлено, но вход не выполнен: ";

// What the relay client's job will do after this greeting, in a sentence.
TMvLoginCheckResult Verdict(const TMvSMTPGreeting& greeting, const TMvSMTPClientSettings& settings,
                            bool tlsActive) {
    // Each login outcome maps to one status. Only LoggedIn yields LoggedIn; every outcome that
    // lets the session go on without a login reports NoAuthOffered.
    switch (greeting.Login) {
    case TMvSMTPLogin::NotAsked:
        return {TMvLoginCheckStatus::Greeted, "Соединение установлено (аутентификация не включена)"};
    case TMvSMTPLogin::LoggedIn:
        return {TMvLoginCheckStatus::LoggedIn, LoggedInText};
    case TMvSMTPLogin::BadChallenge:
        return {TMvLoginCheckStatus::NoAuthOffered,
                NotLoggedInText + ("сервер прислал неверный запрос аутентификации: " + greeting.Reply)};
    case TMvSMTPLogin::NotTaken:
        return {TMvLoginCheckStatus::NoAuthOffered, NotLoggedInText + greeting.Reply};
    case TMvSMTPLogin::NoMechanism:
    case TMvSMTPLogin::PlainSkipped:
        break;
    }
    // NoMechanism and PlainSkipped both reach this point. The sentence is chosen as the job
    // chooses: on an unsecured connection whose mode is not ctmNone, the reason given is the
    // missing CRAM-MD5.
    if (!PlainPasswordAllowed(settings.TlsMode, tlsActive))
        return {TMvLoginCheckStatus::NoAuthOffered,
                "Соединение установлено, но не защищено, а сервер не предлагает CRAM-MD5: пароль открытым "
                "текстом не отправляется"};
    return {TMvLoginCheckStatus::NoAuthOffered,
            "Соединение установлено, но сервер не предлагает известного способа аутентификации"};
}

TMvLoginCheckResult Converse(TMvCheckDialogue& dialogue, const TMvSMTPClientSettings& settings,
                             const std::string& ehloName) {
    try {
        // TlsActive is read after the greeting, so an upgrade made by STARTTLS inside GreetRelay
        // counts here.
        return Verdict(GreetRelay(dialogue, settings, ehloName), settings, dialogue.TlsActive());
    } catch (const EMvLoginRefused& error) {
        return {TMvLoginCheckStatus::Refused, std::string("Сервер отклонил вход: ") + error.what()};
    }
}

} // namespace

TMvLoginCheckResult CheckSMTPLogin(const TMvSMTPClientSettings& settings, const std::string& ehloName,
                                   const std::atomic<bool>& cancel) {
    // The lambda holds settings and ehloName by reference, which works because the check runs on
    // the calling thread.
    return RunLoginCheck(settings, cancel, "STARTTLS",
                         [&](TMvCheckDialogue& dialogue) { return Converse(dialogue, settings, ehloName); });
}

} // namespace mv
