#include "app/MvApplication.h"

#include "app/MvGlobal.h"
#include "platform/MvFiles.h"
#include "platform/MvTime.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <unistd.h>

namespace mv {

TMvApplication* App = nullptr;

namespace {
constexpr char ConfigHeader[] = "MRV10/156 "; // "MRV10/%u%u%s" with 1, 56 and "", then a blank
constexpr size_t ConfigHeaderSize = 10;
constexpr unsigned ConfigFileMode = 0600; // it holds the encoded passwords
} // namespace

TMvApplication::TMvApplication(bool isService, std::string programFolder)
    : IsService(isService),
      FProgramFolder(programFolder.empty() ? ExecutableFolder() : NormalizeFolder(programFolder)) {
    FLog->SetFolderSource([] { return Domain->GetLogFolder(); });
    // Client jobs count themselves into the dial-up connection through this hook.
    FPreviousDialUpJobs = DialUpJobs;
    DialUpJobs = FDialUp.get();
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

void TMvApplication::LoadConfig() {
    std::string path = ConfigPath();
    if (!FileExists(path))
        return;
    std::string content;
    int error = 0;
    if (!ReadWholeFile(path, content, error)) {
        Log->AddFmt(llError, lsApplication, '!', "Не удалось прочитать конфигурацию из файла %s", {path});
        return;
    }
    if (content.size() < ConfigHeaderSize || content.compare(0, 4, "MRV1") != 0) {
        std::string backup = ChangeFileExt(path, ".old");
        unlink(backup.c_str());
        rename(path.c_str(), backup.c_str());
        Log->AddFmt(llError, lsApplication, '!', "Несовместимый файл конфигурации, переименован в %s",
                    {backup});
        return;
    }
    TMvStream stream(std::move(content));
    stream.Seek(ConfigHeaderSize);
    uint8_t countBytes[4] = {0, 0, 0, 0};
    stream.Read(countBytes, 4);
    int32_t skip = static_cast<int32_t>(countBytes[0] | countBytes[1] << 8 | countBytes[2] << 16 |
                                        static_cast<uint32_t>(countBytes[3]) << 24);
    if (skip > 0)
        stream.Seek(stream.Position() + static_cast<size_t>(skip));
    LoadFromStream(stream);
}

void TMvApplication::SaveConfig() {
    TMvStream stream;
    stream.Write(ConfigHeader, ConfigHeaderSize);
    const uint8_t zero[4] = {0, 0, 0, 0};
    stream.Write(zero, 4);
    SaveToStream(stream);
    std::string path = ConfigPath();
    int error = 0;
    if (!ReplaceFileDurably(path, stream.Data, ConfigFileMode, error))
        Log->AddFmt(llError, lsApplication, '!', "Не удалось сохранить конфигурацию в файл %s", {path});
}

void TMvApplication::Start() {
    LoadConfig();
    FInboundStorage->SetFolder(Domain->InboundFolder);
    FOutboundStorage->SetFolder(Domain->OutboundFolder);
    FDialUp->RefreshEntries();
    if (!FDialUp->Available())
        Domain->UseDialUp = false; // nothing to dial with: the choice cannot be honoured
    if (FAccountManager->AccountCount() == 0)
        CreateAdministrator();
    IncBase36(RunPrefix);
    Domain->SetRunPrefix(RunPrefix);
    SaveConfig();
    FSMTPServer->Start();
    FPOP3Server->Start();
    FRouter->Start();
    FScheduler->Start();
    Active = true;
}

void TMvApplication::Stop() {
    FDialUp->Stop();
    FScheduler->Stop();
    FRouter->Stop();
    FSMTPServer->Stop();
    FPOP3Server->Stop();
    Active = false;
}

void TMvApplication::ReloadConfig() {
    // Each component loads its own records under its own guard (Describe of a reader), so its
    // threads see either the old settings or the new ones. Sessions already open keep the
    // settings they started with; ports and spool folders take effect at the next start. The run
    // keeps its prefix, or spool names of this run could repeat.
    // The scheduler's threads and the relay client's job read their settings without a guard of
    // their own: the clock pauses and running jobs finish their work before the file is read.
    const std::string runPrefix = RunPrefix;
    const bool schedulerActive = FScheduler->IsActive();
    FScheduler->Stop();
    FScheduler->WaitTasks();
    FSMTPClient->WaitIdle();
    LoadConfig();
    RunPrefix = runPrefix;
    if (!FDialUp->Available())
        Domain->UseDialUp = false; // as at start
    if (schedulerActive)
        FScheduler->Start();
    Log->Add(llEvent, lsApplication, ' ', "Конфигурация перечитана");
}

void TMvApplication::SendReceiveNow() {
    FScheduler->RunManualTask(true, true);
}

std::string TMvApplication::InitialPassword() {
    if (const char* fromEnvironment = std::getenv("MERVANE_INITIAL_PASSWORD");
        fromEnvironment && *fromEnvironment)
        return fromEnvironment;
    static constexpr char alphabet[] = "abcdefghijkmnpqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ23456789";
    std::random_device random;
    std::uniform_int_distribution<size_t> pick(0, sizeof alphabet - 2);
    std::string password;
    for (int i = 0; i < 16; ++i)
        password += alphabet[pick(random)];
    int error = 0;
    // Only the owner may read it; it is never logged.
    ReplaceFileDurably(FProgramFolder + InitialPasswordFile, password + "\n", 0600, error);
    return password;
}

void TMvApplication::CreateAdministrator() {
    TMvAccount& account = FAccountManager->AddAccount();
    account.FullName = "Администратор";
    account.MailboxName = "postmaster";
    account.Password = InitialPassword();
    account.Created = NowDateTime();
    account.Mailbox->Folder = NormalizeFolder(Domain->MailboxFolder) + account.MailboxName + "/";
    Domain->Administrator = account.MailboxName;
    ForceFolder(account.Mailbox->Folder);
}

} // namespace mv
