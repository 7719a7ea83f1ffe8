/*
 * Runs a one-off login check on typed settings. It resolves the host, connects, then drives a
 * caller-supplied dialogue over TMvCheckDialogue. That dialogue turns every failure, time-out and
 * cancel into a thrown TMvLoginCheckEnd, which RunLoginCheck catches as its result. Reads go
 * through a line reader fed by Receive, which polls the connection in 100 ms slices so that a
 * cancel is noticed between them.
 */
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
    // The result is thrown rather than returned, so that code at any depth inside the converse
    // callback can end the check.
    throw TMvLoginCheckEnd{{status, std::move(text)}};
}

TMvCheckDialogue::TMvCheckDialogue(TMvConnection& connection, const TMvClientSettings& settings,
                                   int timeoutMs, const std::atomic<bool>& cancel)
    : FConnection(connection), FSettings(settings), FTimeoutMs(timeoutMs), FCancel(cancel), FReader(*this) {}

std::string TMvCheckDialogue::ReadLine() {
    // The code treats an empty optional from the reader as a cancel.
    std::optional<std::string> line = FReader.ReadLine();
    if (!line)
        EndLoginCheck(TMvLoginCheckStatus::Cancelled, "Проверка прервана");
    if (FReader.LastLineCut())
        EndLoginCheck(TMvLoginCheckStatus::Failed, "Слишком длинный ответ сервера");
    return std::move(*line);
}

void TMvCheckDialogue::SendLine(std::string_view line, std::string_view /*maskedForLog*/) {
    if (!FConnection.Write(std::string(line) + "\r\n", FTimeoutMs))
        EndLoginCheck(TMvLoginCheckStatus::Failed, "Сервер разорвал соединение");
}

void TMvCheckDialogue::StartTls() {
    // Bytes buffered before the handshake are dropped, so nothing read in plain text is mistaken
    // for data that came over TLS.
    FReader.DiscardBuffered();
    std::string errorText;
    TMvTlsSessionInfo info;
    if (!StartClientTls(FConnection, FSettings, FTimeoutMs, info, errorText))
        EndLoginCheck(TMvLoginCheckStatus::Failed, "Защищенное соединение не установлено: " + errorText);
    FTlsActive = true;
}

size_t TMvCheckDialogue::Receive(char* buffer, size_t room) {
    // The wait is counted per call, in slices: with a 60000 ms time-out, 600 empty 100 ms reads
    // end the check as Failed.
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
        // Any status other than data or a time-out ends the check as a lost connection.
        default:
            EndLoginCheck(TMvLoginCheckStatus::Failed, "Сервер разорвал соединение");
        }
    }
}

TMvLoginCheckResult RunLoginCheck(const TMvClientSettings& settings, const std::atomic<bool>& cancel,
                                  const std::string& upgradeCommand, const TMvCheckConverse& converse) {
    // A time-out of 0 or less falls back to 60 s.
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
        // A failed connect is reported as cancelled whenever the cancel flag is set by then,
        // whatever errorText says.
        if (cancel.load())
            return {TMvLoginCheckStatus::Cancelled, "Проверка прервана"};
        return {TMvLoginCheckStatus::Failed, "Не удалось подключиться к " + where + ": " + errorText};
    }
    TMvCheckDialogue dialogue(*connection, settings, timeoutMs, cancel);
    TMvLoginCheckResult result;
    try {
        // With implicit TLS, the handshake happens before converse reads the greeting.
        if (settings.TlsMode == ctmImplicit)
            dialogue.StartTls();
        result = converse(dialogue);
    } catch (const TMvLoginCheckEnd& end) {
        // This returns at once, so no QUIT is sent after a cancel, a time-out or a lost
        // connection.
        return end.Result;
    } catch (const EMvUpgradeRefused& error) {
        // An empty reply means the upgrade was never offered. Otherwise the server refused it, and
        // its reply is quoted.
        result = {TMvLoginCheckStatus::Refused,
                  error.Reply.empty() ? "Сервер не предлагает " + upgradeCommand
                                      : "Сервер отказал в " + upgradeCommand + ": " + error.Reply};
    } catch (const EMvProtocolReplyError& error) {
        // The greeting (or HELO): the job ends there too.
        result = {TMvLoginCheckStatus::Refused,
                  std::string("Сервер отказал в обслуживании: ") + error.what()};
    } catch (const EMvException& error) {
        result = {TMvLoginCheckStatus::Failed, error.what()};
    }
    // A polite end; what the server says to it does not change the result.
    try {
        // A QUIT that fails ends as TMvLoginCheckEnd and is ignored, so the result already chosen
        // stands.
        dialogue.SendLine("QUIT");
        dialogue.ReadLine();
    } catch (const TMvLoginCheckEnd&) {
    }
    return result;
}

} // namespace mv
