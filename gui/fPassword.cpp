#include "gui/fPassword.h"

#include "ui_fPassword.h"

#include <QGuiApplication>
#include <QScreen>

namespace mv {

TfrmPassword::TfrmPassword(QWidget* parent) : TMvVForm(parent), ui(std::make_unique<Ui::TfrmPassword>()) {
    ui->setupUi(this);
    setWindowFlags(Qt::Dialog | Qt::WindowStaysOnTopHint | Qt::MSWindowsFixedSizeDialogHint |
                   Qt::WindowTitleHint | Qt::WindowCloseButtonHint);
    connect(ui->btnOK, &QPushButton::clicked, this, [this] {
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
    adjustSize();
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

QString TfrmPassword::Entered() const {
    return ui->edtPassword->text();
}

} // namespace mv
