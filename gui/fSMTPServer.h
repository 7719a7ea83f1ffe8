// The SMTP server's property form: port, idle time-out, authentication and, on "Дополнительно",
// the limits that keep a misbehaving client in check and TLS.
#pragma once

#include "gui/MvPropertyForm.h"

#include <QString>

#include <memory>
#include <string>

class QCheckBox;
class QLineEdit;

namespace Ui {
class TfrmSMTPServer;
}

namespace mv {

class TMvVSMTPServer;

// The TLS group of both servers' "Дополнительно" page.
struct TMvServerTlsControls {
    QCheckBox* Enabled;
    QLineEdit* CertificateFile;
    QLineEdit* KeyFile;
    QLineEdit* Port;
    QCheckBox* PlainLoginsOnlyOverTls;

    void Init() const;
    // The files and the port are only asked for while TLS is switched on.
    void Update() const;
    // The group's controls by the names of their settings, for the settings' checks.
    void AddControls(TMvFieldControls& controls) const;

    template <class TServer>
    void Show(const TServer& server) const {
        SetChecked(Enabled, server.TlsEnabled);
        SetText(CertificateFile, server.TlsCertificateFile);
        SetText(KeyFile, server.TlsKeyFile);
        SetText(Port, std::to_string(server.TlsPort));
        SetChecked(PlainLoginsOnlyOverTls, server.PlainLoginsOnlyOverTls);
    }
    template <class TServer>
    void Take(TServer& server) const {
        server.TlsEnabled = IsChecked(Enabled);
        server.TlsCertificateFile = TextOf(CertificateFile);
        server.TlsKeyFile = TextOf(KeyFile);
        server.TlsPort = PortOf(Port);
        server.PlainLoginsOnlyOverTls = IsChecked(PlainLoginsOnlyOverTls);
    }

private:
    static void SetChecked(QCheckBox* box, bool checked);
    static bool IsChecked(const QCheckBox* box);
    static void SetText(QLineEdit* field, const std::string& text);
    static std::string TextOf(const QLineEdit* field);
    static int32_t PortOf(const QLineEdit* field);
};

class TfrmSMTPServer : public TMvVPropertyForm {
    Q_OBJECT
public:
    explicit TfrmSMTPServer(QWidget* parent = nullptr);
    ~TfrmSMTPServer() override;

    void ObjectToForm(const TMvVSMTPServer& server);
    void FormToObject(TMvVSMTPServer& server) const;
    void UpdateControls() override;

protected:
    bool Checks() override;

private:
    TMvFieldControls FieldControls() const;

    std::unique_ptr<Ui::TfrmSMTPServer> FUi;
    int32_t FShownMaxMessageSize = 0; // bytes, kept exact while its field shows it unchanged
    TMvServerTlsControls FTls{};
};

} // namespace mv
