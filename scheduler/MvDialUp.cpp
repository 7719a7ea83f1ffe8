#include "scheduler/MvDialUp.h"

#include "log/MvLog.h"
#include "scheduler/MvRASPppd.h"

#include <algorithm>
#include <chrono>
#include <set>
#include <thread>

namespace mv {

TMvDialUp* DialUp = nullptr;

namespace {

using namespace std::chrono_literals;

// A dialling that reports neither connected nor disconnected within this time counts as failed,
// so that a service that stops reporting cannot hold a task (and the lock) for ever.
constexpr auto AttemptLimit = 3min;
// How long a hang-up may take to show at the service before the handle is dropped anyway.
constexpr auto HangUpLimit = 10s;
constexpr auto StatePoll = 20ms;
// The pause between attempts is this much longer than the entry's seconds. A wait looks at the
// clock at least this often, so a clock moved on by hand is noticed.
constexpr auto PauseStep = 100ms;

const char* KnownStateText(int state) {
    switch (state) {
    case 0:
        return "Открытие порта";
    case 1:
        return "Порт открыт";
    case 2:
        return "Соединение устройства";
    case 3:
        return "Устройство соединилось";
    case 4:
        return "Все устройства соединились";
    case 5:
        return "Начата авторизация";
    case 6:
        return "Оповещение об авторизации";
    case 7:
        return "Запрос повторной авторизации";
    case 8:
        return "Сервер запросил номер обратного вызова";
    case 9:
        return "Клиент запросил изменение пароля";
    case 10:
        return "Начато проецирование";
    case 11:
        return "Вычисление скорости соединения";
    case 12:
        return "Авторизация подтверждена";
    case 13:
        return "Начата повторная авторизация (после обратного вызова)";
    case 14:
        return "Авторизация успешно завершена";
    case 15:
        return "Линия отключается для подготовки к обратному вызову";
    case 16:
        return "Ожидание сброса модема при подготовке к обратному вызову";
    case 17:
        return "Ожидание обратного вызова от сервера";
    case 18:
        return "Проецирование успешно завершено";
    case 19:
        return "Авторизация начата или повторена";
    case 20:
        return "Обратный вызов завершен";
    case 21:
        return "Выполнен вход в сеть";
    case 4096:
        return "Состояние терминала (RASPHONE.EXE)";
    case 4097:
        return "Повторение авторизации (RASPHONE.EXE)";
    case 4098:
        return "Клиентом установлен обратный вызов (RASPHONE.EXE)";
    case 4099:
        return "Срок действия пароля истек (RASPHONE.EXE)";
    case 8192:
        return "Связь установлена";
    case 8193:
        return "Установка связи прервана";
    default:
        return nullptr;
    }
}

std::string StateText(int state) {
    if (const char* text = KnownStateText(state))
        return text;
    return "Состояние неопределено (" + std::to_string(state) + ")";
}

} // namespace

// ---- the entry ----

void TMvDialUpEntry::Describe(TMvFiler& filer) {
    DescribeSettingsAs<TMvDialUpEntrySettings>(filer, *this);
}

// ---- the manager ----

TMvDialUp::TMvDialUp(std::unique_ptr<IMvRasApi> ras)
    : FRas(ras ? std::move(ras) : std::make_unique<TMvRasPppd>()), FAvailable(FRas->Available()) {
    SetClock(nullptr);
}

TMvDialUp::~TMvDialUp() {
    Stop();
    // The backend goes first: its report threads call into this object.
    FRas.reset();
}

void TMvDialUp::Describe(TMvFiler& filer) {
    DescribeSettingsAs<TMvDialUpSettings>(filer, *this);
}

void TMvDialUp::LoadFromStream(TMvStream& stream) {
    std::lock_guard lock(FEntriesLock);
    TMvComponent::LoadFromStream(stream);
}

void TMvDialUp::SetClock(TClock clock) {
    FClock = clock ? std::move(clock) : TClock([] { return std::chrono::steady_clock::now(); });
}

int TMvDialUp::RasCheck(int code) {
    if (code != RasSuccess)
        Log->Add(llEvent, lsDialUp, '*', FRas->GetErrorString(code) + FormatText(" [%d]", {code}));
    return code;
}

void TMvDialUp::RefreshEntries() {
    if (!FAvailable)
        return;
    std::lock_guard lock(FEntriesLock);
    std::set<const TMvDialUpEntry*> candidates;
    for (const auto& entry : Entries.All())
        candidates.insert(entry.get());

    std::vector<std::string> names;
    int code = FRas->EnumEntries(names);
    bool complete = code == RasSuccess;
    for (size_t i = 0; complete && i < names.size(); ++i) {
        TMvDialUpEntry* entry = Entries.FindByName(names[i]);
        if (entry != nullptr)
            candidates.erase(entry);
        else
            entry = &Entries.Add();
        entry->Name = names[i];
        TMvRasEntryProperties properties;
        code = FRas->GetEntryProperties(names[i], properties);
        if (code != RasSuccess) {
            complete = false;
            break;
        }
        if (entry->Phones.empty())
            entry->Phones.push_back(properties.LocalPhoneNumber);
        else
            entry->Phones.front() = properties.LocalPhoneNumber;
        // The i-th alternate joins only where the list has exactly i numbers, so that numbers the
        // user arranged stay where they are.
        for (size_t alternate = 1; alternate <= properties.AlternateNumbers.size(); ++alternate)
            if (entry->Phones.size() == alternate)
                entry->Phones.push_back(properties.AlternateNumbers[alternate - 1]);
    }
    if (complete)
        for (size_t i = Entries.Count(); i-- > 0;)
            if (candidates.count(&Entries.Items(i)) != 0)
                Entries.Delete(i);
    RasCheck(code);
}

std::string TMvDialUp::ActiveConnectionName() {
    std::string name;
    if (RasCheck(FRas->EnumConnections(name)) != RasSuccess)
        return {};
    return name;
}

bool TMvDialUp::Connect(bool useEntry, const std::string& entryName, bool anyConnection) {
    return Connect(useEntry, entryName, anyConnection, StopCount());
}

bool TMvDialUp::Connect(bool useEntry, const std::string& entryName, bool anyConnection, uint64_t stopsSeen) {
    std::lock_guard lock(FLock);
    bool connected = false;
    // A task that was about to dial when the program stopped gets nothing.
    if (!StoppedSince(stopsSeen)) {
        std::string active = ActiveConnectionName();
        if (!active.empty())
            connected = anyConnection || active == entryName; // never a second connection
        else
            connected = useEntry && Dial(entryName, stopsSeen);
    }
    if (!connected)
        Log->AddFmt(llEvent, lsDialUp, '*', "Не удалось установить соединение \"%s\"", {entryName});
    return connected;
}

bool TMvDialUp::TryJobStarted() {
    if (ActiveConnectionName().empty())
        return false;
    std::lock_guard lock(FLock);
    ++FJobCount;
    return true;
}

void TMvDialUp::JobStarted() {
    TryJobStarted();
}

void TMvDialUp::JobEnded() {
    std::lock_guard lock(FLock);
    if (FJobCount.load() <= 0)
        return;
    // Only a connection dialled here has a handle, so someone else's is never hung up.
    if (--FJobCount == 0 && HangUp()) {
        std::string name;
        {
            std::lock_guard nameLock(FNameLock);
            name = FDialledName;
        }
        Log->AddFmt(llEvent, lsDialUp, '-', "Соединение \"%s\" разорвано", {name});
    }
}

std::shared_ptr<const TMvDialUpEntry> TMvDialUp::FindEntry(const std::string& entryName) const {
    std::lock_guard lock(FEntriesLock);
    for (const auto& entry : Entries.All())
        if (entry->Name == entryName)
            return std::make_shared<const TMvDialUpEntry>(*entry);
    return nullptr;
}

bool TMvDialUp::ReadCredentials(const TMvDialUpEntry& entry, TMvRasDialParams& params) {
    if (!entry.UserName.empty()) {
        params.UserName = entry.UserName;
        params.Password = entry.Password;
        params.Domain = entry.AuthDomain;
        return true;
    }
    return RasCheck(FRas->GetEntryDialParams(entry.Name, params)) == RasSuccess;
}

bool TMvDialUp::Dial(const std::string& entryName) {
    return Dial(entryName, StopCount());
}

bool TMvDialUp::Dial(const std::string& entryName, uint64_t stopsSeen) {
    // The entry as it is now: the whole dialling works on this copy, whatever a load does meanwhile.
    std::shared_ptr<const TMvDialUpEntry> entry = FindEntry(entryName);
    if (!entry || StoppedSince(stopsSeen))
        return false;
    TMvRasDialParams params;
    params.EntryName = entryName;
    if (!ReadCredentials(*entry, params))
        return false;
    const std::string numberText = (entry->ToneDialing ? "T" : "P") + entry->Prefix;
    const std::vector<std::string> phones = entry->Phones;
    const int32_t tryCount = entry->TryCount;
    const int32_t pauseSeconds = entry->PauseSeconds;
    if (tryCount <= 0 || phones.empty())
        return false;
    HangUp(); // a connection dialled earlier that went down by itself

    for (int32_t attempt = 1; attempt <= tryCount && !StoppedSince(stopsSeen); ++attempt) {
        params.PhoneNumber = numberText + phones[static_cast<size_t>(attempt - 1) % phones.size()];
        Log->AddFmt(llEvent, lsDialUp, ' ', "Дозвон на \"%s\" по номеру %s, попытка %d из %d",
                    {entryName, params.PhoneNumber, attempt, tryCount});
        if (DialAttempt(params, stopsSeen)) {
            {
                std::lock_guard nameLock(FNameLock);
                FDialledName = entryName;
            }
            Log->AddFmt(llEvent, lsDialUp, '+', "Соединение \"%s\" установлено", {entryName});
            return true;
        }
        HangUp(); // ends the failed attempt at the service
        if (attempt < tryCount && PauseAborted(pauseSeconds, stopsSeen))
            return false;
    }
    return false;
}

bool TMvDialUp::DialAttempt(const TMvRasDialParams& params, uint64_t stopsSeen) {
    FLastState = -1;
    FConnectionHandle = 0;
    const uint64_t attempt = ++FAttempt;
    TMvRasHandle handle = 0;
    int code = FRas->Dial(
        params, [this, attempt](int state, int error) { OnState(attempt, state, error); }, handle);
    if (code != RasSuccess) {
        RasCheck(code);
        return false;
    }
    FConnectionHandle = handle;
    return WaitForConnected(stopsSeen);
}

bool TMvDialUp::WaitForConnected(uint64_t stopsSeen) {
    const auto deadline = FClock() + AttemptLimit;
    std::unique_lock lock(FWakeLock);
    for (;;) {
        int state = FLastState.load();
        if (state == RasStateConnected)
            return true;
        if (state == RasStateDisconnected || StoppedSince(stopsSeen) || FClock() >= deadline)
            return false;
        FWake.wait_for(lock, StatePoll);
    }
}

bool TMvDialUp::PauseAborted(int32_t seconds, uint64_t stopsSeen) {
    const auto deadline = FClock() + std::chrono::seconds(std::max(seconds, 0)) + PauseStep;
    std::unique_lock lock(FWakeLock);
    for (auto now = FClock(); now < deadline && !StoppedSince(stopsSeen); now = FClock()) {
        const std::chrono::steady_clock::duration step =
            std::min<std::chrono::steady_clock::duration>(deadline - now, PauseStep);
        FWake.wait_for(lock, step, [&] { return StoppedSince(stopsSeen); });
    }
    return StoppedSince(stopsSeen);
}

void TMvDialUp::OnState(uint64_t attempt, int state, int error) {
    if (attempt != FAttempt.load())
        return; // a late report of an attempt already given up
    if (error != RasSuccess) {
        RasCheck(error);
        state = RasStateDisconnected;
    }
    // Reports of one dialling come one after another, so a plain compare is enough; the state is
    // published after its line so that the line comes before what the dialling logs next.
    if (FLastState.load() == state)
        return;
    Log->Add(llDetail, lsDialUp, ' ', StateText(state));
    FLastState = state;
    WakeWaiters();
}

void TMvDialUp::WakeWaiters() {
    { std::lock_guard lock(FWakeLock); }
    FWake.notify_all();
}

bool TMvDialUp::HangUp() {
    TMvRasHandle handle = FConnectionHandle.exchange(0);
    if (handle == 0)
        return false;
    if (FRas->HangUp(handle) == RasSuccess) {
        const auto deadline = FClock() + HangUpLimit;
        int state = 0, error = 0;
        while (FRas->GetConnectStatus(handle, state, error) == RasSuccess && FClock() < deadline)
            std::this_thread::sleep_for(StatePoll);
    }
    return true;
}

void TMvDialUp::Stop() {
    ++FStops;
    WakeWaiters();
    HangUp();
}

} // namespace mv
