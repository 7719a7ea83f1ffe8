#include "app/MvApplication.h"

#include "base/MvException.h"
#include "base/MvFolders.h"
#include "base/MvText.h"
#include "platform/MvFiles.h"
#include "platform/MvTime.h"
#include "service/MvService.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string_view>
#include <unistd.h>

namespace mv {

TMvApplication* App = nullptr;

namespace {
constexpr char ConfigHeader[] = "MRV10/156 "; // "MRV10/%u%u%s" with 1, 56 and "", then a blank
constexpr size_t ConfigHeaderSize = 10;
constexpr unsigned ConfigFileMode = 0600; // it holds the encoded passwords
constexpr unsigned RunCounterFileMode = 0600;

// The signed count of bytes to skip after the header; the stream is left after it.
int32_t ReadSkipCount(TMvStream& stream) {
    stream.Seek(ConfigHeaderSize);
    uint8_t countBytes[4] = {0, 0, 0, 0};
    stream.Read(countBytes, 4);
    return static_cast<int32_t>(countBytes[0] | countBytes[1] << 8 | countBytes[2] << 16 |
                                static_cast<uint32_t>(countBytes[3]) << 24);
}

// Temporary files of writers that never finished (a crash); only called under the file's lock,
// when no writer is at work.
void RemoveStaleConfigTemporaries(const std::string& folder, const std::string& fileName) {
    for (const TMvDirEntry& entry : ListFiles(folder, ""))
        if (entry.Name.rfind(fileName + ".", 0) == 0 && entry.Name.find(".~") != std::string::npos)
            unlink((folder + entry.Name).c_str());
}
} // namespace

TMvApplication::TMvApplication(bool isService, std::string programFolder)
    : IsService(isService),
      FProgramFolder(programFolder.empty() ? ExecutableFolder() : NormalizeFolder(programFolder)) {
    FLog->SetFolderSource([] { return Domain->GetLogFolder(); });
    // Client jobs count themselves into the dial-up connection through this hook.
    FPreviousDialUpJobs = DialUpJobs;
    DialUpJobs = FDialUp.get();
    // Jobs and tasks that end tell the service host, which extends systemd's time-out for them.
    FPreviousProgressSink = ProgressSink.exchange(&ServiceProgress());
    // Each external account keeps the ids of the messages it fetched beside the configuration.
    FPOP3Collector->StateFolder = FProgramFolder;
    // A server with TLS on and no certificate makes its own here.
    FSMTPServer.get()->ProgramFolder = FProgramFolder;
    FPOP3Server.get()->ProgramFolder = FProgramFolder;
    App = this;
}

TMvApplication::~TMvApplication() {
    // Freeing order: router, scheduler, relay client, collector, dial-up, servers, accounts,
    // storages, IP filter, log, domain. Log and Domain go last: everything else may log and read
    // the domain's settings until it is freed.
    FRouter.Release();
    FScheduler.Release();
    FSMTPClient.Release();
    FPOP3Collector.Release();
    DialUpJobs = FPreviousDialUpJobs;
    FDialUp.Release();
    FSMTPServer.Release();
    FPOP3Server.Release();
    FAccountManager.Release();
    FInboundStorage.Release();
    FOutboundStorage.Release();
    FIPFilter.Release();
    FLog.Release();
    FDomain.Release();
    ProgressSink = FPreviousProgressSink;
    if (App == this)
        App = nullptr;
}

void TMvApplication::Describe(TMvFiler& filer) {
    filer.PropString(1, RunPrefix);
    filer.PropComponent(2, FDomain.get());
    filer.PropComponent(3, FLog.get());
    filer.PropComponent(4, FSMTPServer.get());
    filer.PropComponent(5, FPOP3Server.get());
    filer.PropComponent(6, FSMTPClient.get());
    filer.PropComponent(7, FPOP3Collector.get());
    filer.PropComponent(8, FIPFilter.get());
    filer.PropComponent(9, FAccountManager.get());
    filer.PropComponent(10, FScheduler.get());
    filer.PropComponent(11, FDialUp.get());
    filer.PropComponent(12, FRouter.get());
}

TMvConfigShape ExamineConfig(const std::string& bytes) {
    constexpr std::string_view magic = "MRV1";
    if (bytes.size() < magic.size())
        // A file cut inside its first bytes (even to nothing) is still ours.
        return magic.substr(0, bytes.size()) == bytes ? TMvConfigShape::Damaged : TMvConfigShape::Foreign;
    if (bytes.compare(0, magic.size(), magic) != 0)
        return TMvConfigShape::Foreign;
    if (bytes.size() < ConfigHeaderSize + 4)
        return TMvConfigShape::Damaged;
    TMvStream stream(bytes);
    size_t body = ConfigHeaderSize + 4;
    if (int32_t skip = ReadSkipCount(stream); skip > 0)
        body += static_cast<size_t>(skip);
    if (body >= bytes.size())
        return TMvConfigShape::Damaged;
    return RecordSetEnd(stream, body) == static_cast<int64_t>(bytes.size()) ? TMvConfigShape::Whole
                                                                            : TMvConfigShape::Damaged;
}

TMvApplication::TConfigGuard::TConfigGuard(TMvApplication& app) : FApp(app) {
    if (FApp.FConfigLockDepth == 0) {
        int error = 0;
        const std::string path = FApp.ConfigLockPath();
        if (!FApp.FConfigLock.Acquire(path, error)) {
            Log->AddFmt(llError, lsApplication, '!', "Не удалось заблокировать файл %s: %s",
                        {path, SystemErrorText(error)});
            throw EMvException("Не удалось заблокировать файл " + path + ": " + SystemErrorText(error));
        }
    }
    ++FApp.FConfigLockDepth;
}

TMvApplication::TConfigGuard::~TConfigGuard() {
    if (--FApp.FConfigLockDepth == 0)
        FApp.FConfigLock.Release();
}

TMvConfigLoad TMvApplication::LoadConfig() {
    TConfigGuard guard(*this);
    std::string path = ConfigPath();
    if (!FileExists(path))
        return TMvConfigLoad::Missing;
    std::string content;
    int error = 0;
    if (!ReadWholeFile(path, content, error)) {
        FLoadError = SystemErrorText(error);
        Log->AddFmt(llError, lsApplication, '!', "Не удалось прочитать конфигурацию из файла %s", {path});
        return TMvConfigLoad::Unreadable;
    }
    switch (ExamineConfig(content)) {
    case TMvConfigShape::Foreign: {
        std::string backup = ChangeFileExt(path, ".old");
        unlink(backup.c_str());
        rename(path.c_str(), backup.c_str());
        Log->AddFmt(llError, lsApplication, '!', "Несовместимый файл конфигурации, переименован в %s",
                    {backup});
        return TMvConfigLoad::Foreign;
    }
    case TMvConfigShape::Damaged:
        return RecoverFromBackup(path);
    case TMvConfigShape::Whole:
        break;
    }
    ApplyConfig(content);
    return TMvConfigLoad::Loaded;
}

TMvConfigLoad TMvApplication::RecoverFromBackup(const std::string& path) {
    const std::string backup = ConfigBackupPath();
    std::string good;
    int error = 0;
    if (!FileExists(backup) || !ReadWholeFile(backup, good, error) ||
        ExamineConfig(good) != TMvConfigShape::Whole) {
        // Nothing is moved or written: the damaged file is all there is of the settings.
        Log->AddFmt(llError, lsApplication, '!', "Файл конфигурации %s повреждён, а исправной копии %s нет",
                    {path, backup});
        return TMvConfigLoad::Damaged;
    }
    // The damaged file keeps its name until the good copy replaces it, so a crash in between
    // never leaves the folder without a configuration file.
    const std::string damaged = ConfigDamagedPath();
    if (!KeepFileCopy(path, damaged, error) ||
        !ReplaceFileKeepingBackup(path, good, ConfigFileMode, "", error)) {
        Log->AddFmt(llError, lsApplication, '!', "Не удалось восстановить конфигурацию из файла %s: %s",
                    {backup, SystemErrorText(error)});
        return TMvConfigLoad::Damaged;
    }
    Log->AddFmt(llError, lsApplication, '!',
                "Файл конфигурации %s повреждён и сохранён как %s; загружена предыдущая копия %s",
                {path, damaged, backup});
    ApplyConfig(good);
    return TMvConfigLoad::Recovered;
}

void TMvApplication::ApplyConfig(const std::string& bytes) {
    TMvStream stream(bytes);
    int32_t skip = ReadSkipCount(stream);
    if (skip > 0)
        stream.Seek(stream.Position() + static_cast<size_t>(skip));
    LoadFromStream(stream);
}

bool TMvApplication::SaveConfig() {
    TMvStream stream;
    stream.Write(ConfigHeader, ConfigHeaderSize);
    const uint8_t zero[4] = {0, 0, 0, 0};
    stream.Write(zero, 4);
    SaveToStream(stream);
    const std::string path = ConfigPath();
    bool saved = false;
    int error = 0;
    try {
        TConfigGuard guard(*this);
        RemoveStaleConfigTemporaries(FProgramFolder, "MervaneMS.cfg");
        saved = ReplaceFileKeepingBackup(path, stream.Data, ConfigFileMode, ConfigBackupPath(), error);
        if (!saved)
            FSaveError = SystemErrorText(error);
    } catch (const EMvException& lockFailure) {
        FSaveError = lockFailure.what();
    }
    if (!saved)
        Log->AddFmt(llError, lsApplication, '!', "Не удалось сохранить конфигурацию в файл %s", {path});
    return saved;
}

void TMvApplication::Start() {
    FStopRequested = false;
    {
        // One load-modify-save: nobody else writes the file between reading the run prefix and
        // saving the next one.
        TConfigGuard guard(*this);
        const std::string path = ConfigPath();
        switch (LoadConfig()) {
        case TMvConfigLoad::Missing:
            ApplyFreshDefaults();
            break;
        case TMvConfigLoad::Damaged:
            throw EMvException("Сервер не запущен: файл конфигурации " + path +
                               " повреждён и не восстановлен; восстановите его из копии или удалите, чтобы "
                               "начать с настройками по умолчанию");
        case TMvConfigLoad::Unreadable:
            throw EMvException("Сервер не запущен: не удалось прочитать конфигурацию из файла " + path +
                               ": " + FLoadError);
        default:
            break;
        }
        FInboundStorage->SetFolder(Domain->InboundFolder);
        FOutboundStorage->SetFolder(Domain->OutboundFolder);
        FDialUp->RefreshEntries();
        if (!FDialUp->Available())
            Domain->UseDialUp = false; // nothing to dial with: the choice cannot be honoured
        CreateAdministratorIfNone();
        AdvanceRunPrefix();
        // A prefix that is not on disk would be handed out again at the next start, and the names
        // of this run's mail with it: nothing is accepted unless it is saved, in the configuration
        // (which an older program reads) and in the run counter.
        if (!SaveConfig())
            throw EMvException("Сервер не запущен: не удалось сохранить конфигурацию в файл " + path + ": " +
                               FSaveError);
        SaveRunCounter();
    }
    StartComponents();
}

namespace {
bool IsRunPrefix(const std::string& text) {
    return !text.empty() && text.size() <= 16 && std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z');
    });
}

// A longer prefix is a later one; prefixes of one length compare as base-36 numbers.
const std::string& LaterRunPrefix(const std::string& a, const std::string& b) {
    if (a.size() != b.size())
        return a.size() > b.size() ? a : b;
    return a >= b ? a : b;
}
} // namespace

// The prefix of this run's message names. The configuration's copy goes back whenever the settings
// are restored from a copy (the start's own recovery from ".bak", or an administrator's), and new
// mail would then take names already used; the counter file beside it is never restored, and the
// later of the two is taken.
void TMvApplication::AdvanceRunPrefix() {
    const std::string path = RunCounterPath();
    RemoveStaleConfigTemporaries(FProgramFolder, "MervaneMS.run");
    std::string content;
    int error = 0;
    if (FileExists(path)) {
        if (!ReadWholeFile(path, content, error))
            throw EMvException("Сервер не запущен: не удалось прочитать счётчик запусков из файла " + path +
                               ": " + SystemErrorText(error));
        std::string stored = content.substr(0, content.find('\n'));
        if (!IsRunPrefix(stored))
            throw EMvException("Сервер не запущен: файл " + path +
                               " повреждён; в нём должна быть одна строка из цифр и латинских заглавных букв "
                               "(префикс имён сообщений последнего запуска)");
        RunPrefix = LaterRunPrefix(RunPrefix, stored);
    }
    IncBase36(RunPrefix);
    Domain->SetRunPrefix(RunPrefix);
}

void TMvApplication::SaveRunCounter() {
    const std::string path = RunCounterPath();
    int error = 0;
    if (!ReplaceFileDurably(path, RunPrefix + "\n", RunCounterFileMode, error))
        throw EMvException("Сервер не запущен: не удалось сохранить счётчик запусков в файл " + path + ": " +
                           SystemErrorText(error));
}

void TMvApplication::StartComponents() {
    TMvComponent* const order[] = {FSMTPServer.get(), FPOP3Server.get(), FRouter.get(), FScheduler.get()};
    try {
        FRouter->RemoveCrashLeftovers();
        for (TMvComponent* component : order) {
            if (FStopRequested)
                break;
            component->Start();
        }
    } catch (...) {
        Stop();
        throw;
    }
    if (FStopRequested)
        Stop(); // a stop that came while starting reaches what started after it
    else
        Active = true;
}

void TMvApplication::Stop() {
    FStopRequested = true;
    // The clients right after the scheduler that starts them: a running send or fetch job must
    // not hold the stop up until the objects are freed.
    TMvComponent* const order[] = {FDialUp.get(), FScheduler.get(),  FSMTPClient.get(), FPOP3Collector.get(),
                                   FRouter.get(), FSMTPServer.get(), FPOP3Server.get()};
    for (TMvComponent* component : order) {
        // One component that fails to stop must not keep the others running.
        try {
            component->Stop();
        } catch (const std::exception& error) {
            Log->AddFmt(llError, lsApplication, '!', "Ошибка: %s", {error.what()});
        }
        NoteServiceProgress(); // systemd extends the stop time-out only while it moves on
    }
    Active = false;
}

void TMvApplication::ReloadConfig() {
    // Each component loads its own records in one guarded step and publishes them; its threads
    // work on what they took when their work began (a session, a tick, a task, a job, a dialling),
    // so nothing is paused. Sessions already open keep the settings they started with; ports and
    // spool folders take effect at the next start. The run keeps its prefix, or spool names of
    // this run could repeat.
    const std::string runPrefix = RunPrefix;
    Domain->DialUpAvailable = FDialUp->Available(); // as at start, within the domain's load
    TMvConfigLoad loaded = TMvConfigLoad::Unreadable;
    try {
        loaded = LoadConfig();
    } catch (const std::exception& error) {
        Log->AddFmt(llError, lsApplication, '!', "Ошибка: %s", {error.what()});
    }
    RunPrefix = runPrefix;
    if (loaded == TMvConfigLoad::Loaded || loaded == TMvConfigLoad::Recovered)
        Log->Add(llEvent, lsApplication, ' ', "Конфигурация перечитана");
    else
        Log->Add(llError, lsApplication, '!', "Конфигурация не перечитана, действуют прежние настройки");
}

bool TMvApplication::DisconnectSession(const std::string& sessionId) {
    return FSMTPServer.get()->DisconnectSession(sessionId) ||
           FPOP3Server.get()->DisconnectSession(sessionId) ||
           FSMTPClient.get()->DisconnectSession(sessionId) ||
           FPOP3Collector.get()->DisconnectSession(sessionId);
}

void TMvApplication::SendReceiveNow() {
    FScheduler->RunManualTask(true, true);
}

namespace {

constexpr const char* InitialPasswordVariable = "MERVANE_INITIAL_PASSWORD";

std::string& TakenInitialPassword() {
    static std::string taken;
    return taken;
}

} // namespace

void TakeInitialPasswordFromEnvironment() {
    char* value = std::getenv(InitialPasswordVariable);
    if (value == nullptr)
        return;
    TakenInitialPassword() = value;
    // unsetenv alone leaves the bytes where exec put them, readable in /proc/PID/environ.
    std::memset(value, 0, std::strlen(value));
    unsetenv(InitialPasswordVariable);
}

std::string InitialPasswordGiven() {
    const char* value = std::getenv(InitialPasswordVariable);
    return value != nullptr ? std::string(value) : TakenInitialPassword();
}

std::string TMvApplication::InitialPassword() {
    if (std::string given = InitialPasswordGiven(); !given.empty())
        return given;
    static constexpr char alphabet[] = "abcdefghijkmnpqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ23456789";
    std::random_device random;
    std::uniform_int_distribution<size_t> pick(0, sizeof alphabet - 2);
    std::string password;
    for (int i = 0; i < 16; ++i)
        password += alphabet[pick(random)];
    int error = 0;
    // Only the owner may read it; it is never logged.
    ReplaceFileKeepingBackup(FProgramFolder + InitialPasswordFile, password + "\n", 0600, "", error);
    return password;
}

void TMvApplication::ApplyFreshDefaults() {
    // Older files load with their relay as it was; only a new one is made safe from the start.
    TMvRelaySettings::ApplyNewItemDefaults(*FSMTPClient.get());
}

bool TMvApplication::CreateAdministratorIfNone() {
    if (FAccountManager->AccountCount() != 0)
        return false;
    CreateAdministrator();
    return true;
}

void TMvApplication::CreateAdministrator() {
    TMvAccountSettings administrator = TMvAccountSettings::NewItem("postmaster", Domain->MailboxFolder);
    administrator.FullName = "Администратор";
    administrator.Password = InitialPassword();
    administrator.Created = NowDateTime();
    FAccountManager->AddAccount().SetSettings(administrator);
    Domain->Administrator = administrator.MailboxName;
    ForceFolder(administrator.Folder);
}

} // namespace mv
