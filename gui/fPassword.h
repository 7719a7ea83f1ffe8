// The prompt that guards the main window when a password is set. Not modal: it stays on top while
// the rest of the program goes on; "ОК" hides it and reports the text entered.
#pragma once

#include "gui/MvVisual.h"

#include <memory>

namespace Ui {
class TfrmPassword;
}

namespace mv {

class TfrmPassword : public TMvVForm {
    Q_OBJECT
public:
    explicit TfrmPassword(QWidget* parent = nullptr);
    ~TfrmPassword() override;

    // Centres the prompt, empties and focuses the field, and brings it forward.
    void Prompt();
    QString Entered() const;

signals:
    // "ОК" was pressed; the prompt is already hidden.
    void Confirmed(const QString& text);

private:
    std::unique_ptr<Ui::TfrmPassword> ui;
};

} // namespace mv
