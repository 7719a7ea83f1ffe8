/*
 * Builds the about box and the mail subject it sends. The constructor fills the designer form and
 * gives it a fixed-size dialog border. It enlarges the product name, appends the version, and
 * turns the web-site and mail labels into links that open through the desktop's URL handler.
 * AboutMailSubject percent-encodes the version line for the mailto address that MailUrl builds.
 */
#include "gui/fAbout.h"

#include "ui_fAbout.h"

#include <QDesktopServices>
#include <QLayout>
#include <QUrl>

#include <cstdio>

namespace mv {

std::string AboutMailSubject() {
    const std::string plain =
        "MRV " + std::to_string(WindowVersionMajor) + "." + std::to_string(WindowVersionMinor) + " ";
    std::string encoded;
    for (unsigned char c : plain) {
        // Each byte below '!' (the space and control characters) becomes "%XX": "MRV 1.56 " gives
        // "MRV%201.56%20".
        if (c < '!') {
            char hex[4];
            // "%%" writes a literal percent sign; the buffer holds the three characters and the
            // terminator.
            std::snprintf(hex, sizeof hex, "%%%02X", c);
            encoded += hex;
        } else {
            encoded += static_cast<char>(c);
        }
    }
    return encoded;
}

namespace {

void MakeLink(QLabel* label) {
    label->setStyleSheet("color: blue; text-decoration: underline;");
    label->setCursor(Qt::PointingHandCursor);
    // The label's text cannot be selected, so a click on it only acts as a link.
    label->setTextInteractionFlags(Qt::NoTextInteraction);
    label->setAccessibleName(label->text());
}

// A label that acts as a link on a mouse press.
class TLinkFilter : public QObject {
public:
    // The filter is a child of the label and is destroyed with it, so the bare new calls in the
    // constructor need no matching delete.
    TLinkFilter(QLabel* label, QString url) : QObject(label), FUrl(std::move(url)) {
        label->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        // The link opens on button release, and the release is consumed. Every other event goes on
        // to the default handling.
        if (event->type() == QEvent::MouseButtonRelease) {
            QDesktopServices::openUrl(QUrl(FUrl, QUrl::TolerantMode));
            return true;
        }
        return QObject::eventFilter(watched, event);
    }

private:
    QString FUrl;
};

} // namespace

TfrmAbout::TfrmAbout(QWidget* parent) : TMvVForm(parent), ui(std::make_unique<Ui::TfrmAbout>()) {
    ui->setupUi(this);
    // A dialog border: a title and a close button, no resizing, above every other window.
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint |
                   Qt::WindowStaysOnTopHint);
    // The dialog keeps the size its layout asks for and cannot be resized.
    layout()->setSizeConstraint(QLayout::SetFixedSize);
    QFont bold = ui->lblProduct->font();
    bold.setBold(true);
    bold.setPointSizeF(bold.pointSizeF() * 1.3);
    ui->lblProduct->setFont(bold);
    ui->lblVersion->setText(ui->lblVersion->text() +
                            QString("%1.%2 ").arg(WindowVersionMajor).arg(WindowVersionMinor));
    MakeLink(ui->lblWebSite);
    MakeLink(ui->lblMail);
    // The URL each filter opens is read once, here; later changes to the label text do not reach
    // it.
    new TLinkFilter(ui->lblWebSite, WebSite());
    new TLinkFilter(ui->lblMail, MailUrl());
    connect(ui->btnOK, &QPushButton::clicked, this, &QDialog::accept);
    for (QLabel* label : {ui->lblProduct, ui->lblVersion, ui->lblAuthors})
        label->setAccessibleName(label->text());
    ui->btnOK->setAccessibleName(ui->btnOK->text());
    PublishObjectNames(this);
}

TfrmAbout::~TfrmAbout() = default;

QString TfrmAbout::WebSite() const {
    return ui->lblWebSite->text();
}

QString TfrmAbout::MailUrl() const {
    return "mailto:" + ui->lblMail->text() + "?subject=" + ToQ(AboutMailSubject());
}

} // namespace mv
