/*
 * Turns the shared remote access error codes into user texts in Russian, so every backend reports
 * them in the same words.
 */
#include "scheduler/MvRASAPI.h"

namespace mv {

std::string RasErrorText(int code) {
    switch (code) {
    case RasSuccess:
        return "Операция успешно завершена";
    case RasErrorInvalidHandle:
        return "Неверный дескриптор соединения";
    case RasErrorTooManyConnections:
        return "Установлено более одного соединения";
    case RasErrorCannotOpenPhoneBook:
        return "Не удалось открыть телефонную книгу";
    case RasErrorEntryNotFound:
        return "Запись не найдена в телефонной книге";
    case RasErrorCannotStart:
        return "Не удалось начать соединение";
    case RasErrorUnavailable:
        return "Служба удалённого доступа недоступна";
    // Any other code, including a backend's own exit status, gets the general text.
    default:
        return "Ошибка службы удалённого доступа";
    }
}

} // namespace mv
