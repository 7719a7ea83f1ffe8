// The application object: creates, configures, starts, stops and frees every working component.
// All mail work happens inside the components it owns; the program entry, the window and the
// service host only call into it. Start, Stop, LoadConfig and SaveConfig run on the main thread.
#pragma once

#include "base/MvClasses.h"
#include "base/MvProgress.h"
#include "log/MvLog.h"
#include "model/MvAccounts.h"
#include "model/MvDomain.h"
#include "net/client/MvPOP3Client.h"
#include "net/client/MvSMTPClient.h"
#include "net/server/MvIPFilter.h"
#include "net/server/MvPOP3Server.h"
#include "net/server/MvSMTPServer.h"
#include "platform/MvFileLock.h"
#include "router/MvRouter.h"
#include "scheduler/MvDialUp.h"
#include "scheduler/MvScheduler.h"
#include "store/MvMailStorage.h"

#include <atomic>
#include <memory>
#include <string>

namespace mv {

// What LoadConfig found.
enum class TMvConfigLoad {
    Missing,    // no file: the defaults stay
    Loaded,     // the file was read
    Recovered,  // the file was damaged; it is kept aside and the previous good copy was loaded
    Foreign,    // not a configuration file: moved aside to ".old", the defaults stay
    Unreadable, // the file could not be read: nothing was loaded
    Damaged,    // the file was damaged and there is no good copy: nothing was loaded or changed
};

// The shape of a configuration file's bytes.
enum class TMvConfigShape {
    Whole,   // the header, and a body that ends exactly where its record set says
    Damaged, // begins as a configuration file but does not end where its records say
    Foreign, // not a configuration file at all
};
TMvConfigShape ExamineConfig(const std::string& bytes);

class TMvApplication : public TMvComponent {
public:
    // programFolder holds the configuration file; empty means the executable's folder.
    explicit TMvApplication(bool isService, std::string programFolder = "");
    ~TMvApplication() override;
    TMvApplication(const TMvApplication&) = delete;
    TMvApplication& operator=(const TMvApplication&) = delete;

    void Describe(TMvFiler& filer) override;
    // Reads the configuration file into every component. A damaged file is kept aside as
    // ".damaged" and the previous good copy (".bak") is restored and read instead. Throws
    // EMvException when the file's lock cannot be had.
    TMvConfigLoad LoadConfig();
    // Writes the configuration file; the file it replaces is kept as ".bak". False (and logged)
    // when the new file is not durably in place.
    bool SaveConfig();
    // Loads the configuration, advances the run prefix past the later of the configuration's and
    // the run counter file's, saves it to both, starts the servers, the router and the scheduler.
    // Throws EMvException, with nothing started, when the configuration or the run counter cannot
    // be read or the new run prefix cannot be saved (names of mail could repeat).
    void Start() override;
    // Stops every running component; idempotent, and safe after a Start that failed half-way.
    void Stop() override;
    // Reads the configuration file again and applies it to the running components; the file is
    // not rewritten. For SIGHUP.
    void ReloadConfig();
    // Sends the outbound queue and fetches the external mailboxes now, as the manual task does.
    void SendReceiveNow();
    // Ends the session with this id, of a server or a client job alike; false when none has it.
    bool DisconnectSession(const std::string& sessionId);

    // Settings that a configuration made from nothing gets, unlike one loaded from an older file:
    // the relay client asks for TLS.
    void ApplyFreshDefaults();
    // The first administrator account when the account list is empty, as at the first start;
    // true when one was made.
    bool CreateAdministratorIfNone();

    std::string ConfigPath() const { return FProgramFolder + "MervaneMS.cfg"; }
    std::string ConfigBackupPath() const { return ConfigPath() + ".bak"; }
    std::string ConfigDamagedPath() const { return ConfigPath() + ".damaged"; }
    std::string ConfigLockPath() const { return ConfigPath() + ".lock"; }
    // The run counter's own file: restoring the settings from a copy must never set it back.
    std::string RunCounterPath() const { return FProgramFolder + "MervaneMS.run"; }
    const std::string& ProgramFolder() const { return FProgramFolder; }

    bool IsService;
    std::string RunPrefix = "000";

    // Holds the lock that every program writing the configuration file takes around its
    // load-modify-save (flock on MervaneMS.cfg.lock). Holds nest within one application.
    class TConfigGuard {
    public:
        explicit TConfigGuard(TMvApplication& app);
        ~TConfigGuard();
        TConfigGuard(const TConfigGuard&) = delete;
        TConfigGuard& operator=(const TConfigGuard&) = delete;

    private:
        TMvApplication& FApp;
    };

private:
    void CreateAdministrator();
    std::string InitialPassword();
    TMvConfigLoad RecoverFromBackup(const std::string& path);
    void ApplyConfig(const std::string& bytes);
    void StartComponents();
    void AdvanceRunPrefix();
    void SaveRunCounter();

    // Owns a component and points its global at it for as long as it lives; on release the
    // global gets back what it pointed at before (the defaults that tests use).
    template <class T>
    class TSlot {
    public:
        explicit TSlot(T*& global) : FGlobal(global), FPrevious(global), FObject(std::make_unique<T>()) {
            FGlobal = FObject.get();
        }
        ~TSlot() { Release(); }
        TSlot(const TSlot&) = delete;
        TSlot& operator=(const TSlot&) = delete;
        void Release() {
            if (!FObject)
                return;
            FGlobal = FPrevious;
            FObject.reset();
        }
        T* get() const { return FObject.get(); }
        T* operator->() const { return FObject.get(); }

    private:
        T*& FGlobal;
        T* FPrevious;
        std::unique_ptr<T> FObject;
    };

    std::string FProgramFolder;
    // Created in this order; components of later subsystems take their places in it.
    TSlot<TMvDialUp> FDialUp{DialUp};
    TSlot<TMvDomain> FDomain{Domain};
    TSlot<TMvLog> FLog{Log};
    TSlot<TMvIPFilter> FIPFilter{IPFilter};
    TSlot<TMvAccountManager> FAccountManager{AccountManager};
    TSlot<TMvSMTPServer> FSMTPServer{SMTPServer};
    TSlot<TMvPOP3Server> FPOP3Server{POP3Server};
    TSlot<TMvSMTPClient> FSMTPClient{SMTPClient};
    TSlot<TMvPOP3Collector> FPOP3Collector{POP3Collector};
    TSlot<TMvMailStorage> FInboundStorage{InboundStorage};
    TSlot<TMvMailStorage> FOutboundStorage{OutboundStorage};
    TSlot<TMvScheduler> FScheduler{Scheduler};
    TSlot<TMvRouter> FRouter{Router};
    IMvDialUpJobs* FPreviousDialUpJobs = nullptr;
    IMvProgressSink* FPreviousProgressSink = nullptr;
    TMvFileLock FConfigLock;
    int FConfigLockDepth = 0;
    std::string FSaveError; // the system's text for the last failed save
    std::string FLoadError; // the system's text for the last failed read
    std::atomic<bool> FStopRequested{false};
};

extern TMvApplication* App;

// Name of the file that receives a generated first administrator password.
inline constexpr const char* InitialPasswordFile = "initial-password.txt";

// Takes MERVANE_INITIAL_PASSWORD out of the environment and overwrites its value in the process's
// environment block, which /proc/PID/environ shows for as long as the process runs; the value is
// kept for InitialPasswordGiven. For a long-running process, at start, before any thread.
void TakeInitialPasswordFromEnvironment();
// MERVANE_INITIAL_PASSWORD as set now, else as taken at start; empty when neither.
std::string InitialPasswordGiven();

// Kept equal to the project's VERSION in CMakeLists.txt.
inline constexpr const char* ProgramVersion = "1.0";

} // namespace mv
