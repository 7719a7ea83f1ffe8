#include "net/client/MvLoginCheck.h"

#include "net/client/MvResolver.h"
#include "platform/MvTls.h"

#include <memory>
#include <optional>

namespace mv {

namespace {
constexpr int DefaultTimeoutMs = 60000;
constexpr int SliceMs = 100;
} // namespace

void EndLoginCheck(TMvLoginCheckStatus status, std::string text) {
    throw TMvLoginCheckEnd{{status, std::move(text)}};
}

TMvCheckDialogue::TMvCheckDialogue(TMvConnection& connection, int timeoutMs, const std::atomic<bool>& cancel)
    : FConnection(connection), FTimeoutMs(timeoutMs), FCancel(cancel), FReader(*this) {}

std::string TMvCheckDialogue::ReadLine() {
    std::optional<std::string> line = FReader.ReadLine();
    if (!line)
        EndLoginCheck(TMvLoginCheckStatus::Cancelled, "Проверка прервана");
    if (FReader.LastLineCut())
        EndLoginCheck(TMvLoginCheckStatus::Failed, "Слишком длинный ответ сервера");
    return std::move(*line);
}

void TMvCheckDialogue::Send(const std::string& line) {
    if (!FConnection.Write(line + "\r\n", FTimeoutMs))
        EndLoginCheck(TMvLoginCheckStatus::Failed, "Сервер разорвал соединение");
}

void TMvCheckDialogue::StartTls(const TMvClientSettings& settings) {
    FReader.DiscardBuffered();
    std::string errorText;
    TMvTlsSessionInfo info;
    if (!StartClientTls(FConnection, settings, FTimeoutMs, info, errorText))
        EndLoginCheck(TMvLoginCheckStatus::Failed, "Защищенное соединение не установлено: " + errorText);
}

size_t TMvCheckDialogue::Receive(char* buffer, size_t room) {
    int waited = 0;
    for (;;) {
        if (FCancel.load())
            EndLoginCheck(TMvLoginCheckStatus::Cancelled, "Проверка прервана");
        if (waited >= FTimeoutMs)
            EndLoginCheck(TMvLoginCheckStatus::Failed, "Сервер не ответил вовремя");
        size_t received = 0;
        switch (FConnection.Read(buffer, room, SliceMs, received)) {
        case TMvReadStatus::Data:
            return received;
        case TMvReadStatus::TimedOut:
            waited += SliceMs;
            break;
        default:
            EndLoginCheck(TMvLoginCheckStatus::Failed, "Сервер разорвал соединение");
        }
    }
}

TMvLoginCheckResult RunLoginCheck(const TMvClientSettings& settings, const std::atomic<bool>& cancel,
                                  const TMvCheckConverse& converse) {
    const int timeoutMs = settings.Timeout > 0 ? settings.Timeout : DefaultTimeoutMs;
    const std::string where = settings.Host + " (порт " + std::to_string(settings.Port) + ")";
    std::string address;
    std::string errorText;
    switch (ResolveHost(settings.Host, timeoutMs, cancel, address, errorText)) {
    case TMvResolveStatus::Resolved:
        break;
    case TMvResolveStatus::Cancelled:
        return {TMvLoginCheckStatus::Cancelled, "Проверка прервана"};
    default:
        return {TMvLoginCheckStatus::Failed, "Не удалось найти сервер " + settings.Host + ": " + errorText};
    }
    std::unique_ptr<TMvConnection> connection =
        TMvConnection::Connect(address, settings.Port, timeoutMs, errorText, &cancel);
    if (!connection) {
        if (cancel.load())
            return {TMvLoginCheckStatus::Cancelled, "Проверка прервана"};
        return {TMvLoginCheckStatus::Failed, "Не удалось подключиться к " + where + ": " + errorText};
    }
    TMvCheckDialogue dialogue(*connection, timeoutMs, cancel);
    TMvLoginCheckResult result;
    try {
        if (settings.TlsMode == ctmImplicit)
            dialogue.StartTls(settings);
        result = converse(dialogue);
    } catch (const TMvLoginCheckEnd& end) {
        return end.Result;
    }
    // A polite end; what the server says to it does not change the result.
    try {
        dialogue.Send("QUIT");
        dialogue.ReadLine();
    } catch (const TMvLoginCheckEnd&) {
    }
    return result;
}

} // namespace mv
