// The property forms of the five settings objects, made once at start-up and reused for every edit.
#pragma once

class QWidget;

namespace mv {

class TfrmDomain;
class TfrmLog;
class TfrmPOP3Server;
class TfrmSMTPClient;
class TfrmSMTPServer;

struct TMvSettingsForms {
    TfrmDomain* Domain = nullptr;
    TfrmLog* Log = nullptr;
    TfrmSMTPServer* SMTPServer = nullptr;
    TfrmPOP3Server* POP3Server = nullptr;
    TfrmSMTPClient* SMTPClient = nullptr;
};

// Creates the five forms as children of parent (the main window; each is still a window of its
// own) and sets them as the Form of VDomain, VLog, VSMTPServer, VPOP3Server and VSMTPClient, those
// that exist. The forms go with parent: clear or drop the wrappers before it.
TMvSettingsForms CreateSettingsForms(QWidget* parent);

} // namespace mv
