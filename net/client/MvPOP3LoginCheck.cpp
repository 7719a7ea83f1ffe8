/*
 * Checks a POP3 account with the same OpenMailbox and LogInToMailbox calls the collector's job
 * makes, inside RunLoginCheck's connection and time-outs. It then turns the login outcome into a
 * status and a sentence.
 */
#include "net/client/MvPOP3LoginCheck.h"

#include "net/client/MvPOP3Dialogue.h"

#include <string>

namespace mv {

namespace {

// What the collector's job will do after this login, in a sentence.
TMvLoginCheckResult Verdict(const TMvPOP3LoginResult& login) {
    // NoTimestamp and PlainSkipped both become NoAuthOffered because nothing was sent to the
    // server. Only Refused carries the server's reply.
    switch (login.Login) {
    case TMvPOP3Login::LoggedIn:
        return {TMvLoginCheckStatus::LoggedIn, "Соединение установлено, вход выполнен"};
    case TMvPOP3Login::NoTimestamp:
        return {TMvLoginCheckStatus::NoAuthOffered,
                "Соединение установлено, но сервер не предлагает APOP: в приветствии нет метки времени"};
    case TMvPOP3Login::PlainSkipped:
        return {TMvLoginCheckStatus::NoAuthOffered, "Соединение установлено, но не защищено: пароль открытым "
                                                    "текстом не отправляется (включите APOP)"};
    case TMvPOP3Login::Refused:
        break;
    }
    return {TMvLoginCheckStatus::Refused, "Сервер отклонил вход: " + login.Reply};
}

} // namespace

TMvLoginCheckResult CheckPOP3Login(const TMvPOP3ClientSettings& settings, const std::atomic<bool>& cancel) {
    return RunLoginCheck(settings, cancel, "STLS", [&](TMvCheckDialogue& dialogue) {
        const std::string greeting = OpenMailbox(dialogue, settings);
        return Verdict(LogInToMailbox(dialogue, settings, greeting));
    });
}

} // namespace mv
