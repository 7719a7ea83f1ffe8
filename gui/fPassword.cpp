/*
 * Runs the password prompt as a fixed-size, always-on-top dialog that handles its own two buttons.
 * Prompt empties the field, sizes the window, centres it on the primary screen and focuses the
 * field. OK reads the text, hides the window, clears the field and emits Confirmed with the text;
 * Cancel only hides and clears, emitting nothing.
 */
#include "gui/fPassword.h"

#include "ui_fPassword.h"

#include <QGuiApplication>
#include <QLayout>
#include <QScreen>

namespace mv {

TfrmPassword::TfrmPassword(QWidget* parent) : TMvVForm(parent), ui(std::make_unique<Ui::TfrmPassword>()) {
    ui->setupUi(this);
    // A dialog border: a title and a close button, no resizing, above every other window.
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint |
                   Qt::WindowStaysOnTopHint);
    // The window takes its layout's size and cannot be resized.
    layout()->setSizeConstraint(QLayout::SetFixedSize);
    connect(ui->btnOK, &QPushButton::clicked, this, [this] {
        // Read before clearing, or the signal would carry an empty string.
        const QString text = ui->edtPassword->text();
        hide();
        ui->edtPassword->clear(); // the text does not linger in a hidden window
        emit Confirmed(text);
    });
    connect(ui->btnCancel, &QPushButton::clicked, this, [this] {
        hide();
        ui->edtPassword->clear();
    });
    ui->edtPassword->setAccessibleName(ui->lblPassword->text());
    ui->btnOK->setAccessibleName(ui->btnOK->text());
    ui->btnCancel->setAccessibleName(ui->btnCancel->text());
    PublishObjectNames(this);
}

TfrmPassword::~TfrmPassword() = default;

void TfrmPassword::Prompt() {
    ui->edtPassword->clear();
    // Sizing comes before frameGeometry so the centring uses the final size.
    adjustSize();
    // Without a primary screen the window is shown wherever it already is.
    if (const QScreen* screen = QGuiApplication::primaryScreen()) {
        QRect frame = frameGeometry();
        frame.moveCenter(screen->availableGeometry().center());
        move(frame.topLeft());
    }
    show();
    raise();
    activateWindow();
    ui->edtPassword->setFocus();
}

// After OK or Cancel this is empty, since both clear the field.
QString TfrmPassword::Entered() const {
    return ui->edtPassword->text();
}

} // namespace mv
