// The application object: creates, configures, starts, stops and frees every working component.
// All mail work happens inside the components it owns; the program entry, the window and the
// service host only call into it. Start, Stop, LoadConfig and SaveConfig run on the main thread.
#pragma once

#include "app/MvAccounts.h"
#include "app/MvClasses.h"
#include "app/MvDomain.h"
#include "log/MvLog.h"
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

    std::string ConfigPath() const { return FProgramFolder + "MervaneMS.cfg"; }
    const std::string& ProgramFolder() const { return FProgramFolder; }

    bool IsService;
    std::string RunPrefix = "000";

private:
    void CreateAdministrator();
    std::string InitialPassword();

    std::string FProgramFolder;
    // Owned components, created in this order and freed in the order of the destructor.
    std::unique_ptr<TMvDomain> FDomain;
    std::unique_ptr<TMvLog> FLog;
    std::unique_ptr<TMvAccountManager> FAccountManager;
    std::unique_ptr<TMvMailStorage> FInboundStorage;
    std::unique_ptr<TMvMailStorage> FOutboundStorage;
    // What the globals pointed at before, restored when the application is freed.
    TMvDomain* FPreviousDomain;
    TMvLog* FPreviousLog;
    TMvAccountManager* FPreviousAccountManager;
    TMvMailStorage* FPreviousInbound;
    TMvMailStorage* FPreviousOutbound;
};

extern TMvApplication* App;

// Name of the file that receives a generated first administrator password.
inline constexpr const char* InitialPasswordFile = "initial-password.txt";

} // namespace mv
