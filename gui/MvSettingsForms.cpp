/*
 * Builds the five settings forms once under parent and hands each to its wrapper, so every later
 * edit reuses the same form.
 */
#include "gui/MvSettingsForms.h"

#include "gui/MvVComponents.h"
#include "gui/fDomain.h"
#include "gui/fLog.h"
#include "gui/fPOP3Server.h"
#include "gui/fSMTPClient.h"
#include "gui/fSMTPServer.h"

namespace mv {

namespace {

template <typename TForm>
TForm* CreateForm(QWidget* parent, TMvVObject* wrapper) {
    auto* form = new TForm(parent); // owned by parent
    // A missing wrapper leaves the form unattached, but the form is still created and returned.
    if (wrapper != nullptr)
        wrapper->Form = form;
    return form;
}

} // namespace

TMvSettingsForms CreateSettingsForms(QWidget* parent) {
    TMvSettingsForms forms;
    forms.Domain = CreateForm<TfrmDomain>(parent, VDomain);
    forms.Log = CreateForm<TfrmLog>(parent, VLog);
    forms.SMTPServer = CreateForm<TfrmSMTPServer>(parent, VSMTPServer);
    forms.POP3Server = CreateForm<TfrmPOP3Server>(parent, VPOP3Server);
    forms.SMTPClient = CreateForm<TfrmSMTPClient>(parent, VSMTPClient);
    return forms;
}

} // namespace mv
