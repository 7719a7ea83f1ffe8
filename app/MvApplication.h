// The application object: creates, configures, starts, stops and frees every working component.
// All mail work happens inside the components it owns; the program entry, the window and the
// service host only call into it. Start, Stop, LoadConfig and SaveConfig run on the main thread.
#pragma once

#include "app/MvAccounts.h"
#include "app/MvClasses.h"
#include "app/MvDomain.h"
#include "log/MvLog.h"
#include "net/client/MvPOP3Client.h"
#include "net/client/MvSMTPClient.h"
#include "net/server/MvIPFilter.h"
#include "net/server/MvPOP3Server.h"
#include "net/server/MvSMTPServer.h"
#include "router/MvRouter.h"
#include "scheduler/MvDialUp.h"
#include "scheduler/MvScheduler.h"
#include "store/MvMailStorage.h"

#include <memory>
#include <string>

namespace mv {

class TMvApplication : public TMvComponent {
public:
    // programFolder holds the configuration file; empty means the executable's folder.
    explicit TMvApplication(bool isService, std::string programFolder = "");
    ~TMvApplication() override;
    TMvApplication(const TMvApplication&) = delete;
    TMvApplication& operator=(const TMvApplication&) = delete;

    void Describe(TMvFiler& filer) override;
    void LoadConfig();
    void SaveConfig();
    void Start() override;
    void Stop() override;
    // Reads the configuration file again and applies it to the running components; the file is
    // not rewritten. For SIGHUP.
    void ReloadConfig();
    // Sends the outbound queue and fetches the external mailboxes now, as the manual task does.
    void SendReceiveNow();

    std::string ConfigPath() const { return FProgramFolder + "MervaneMS.cfg"; }
    const std::string& ProgramFolder() const { return FProgramFolder; }

    bool IsService;
    std::string RunPrefix = "000";

private:
    void CreateAdministrator();
    std::string InitialPassword();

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
};

extern TMvApplication* App;

// Name of the file that receives a generated first administrator password.
inline constexpr const char* InitialPasswordFile = "initial-password.txt";

} // namespace mv
