// The about box: the product, its version and where to find its makers.
#pragma once

#include "gui/MvVisual.h"

#include <memory>
#include <string>

namespace Ui {
class TfrmAbout;
}

namespace mv {

// The version the window shows and puts into the subject of a mail to the makers.
inline constexpr int WindowVersionMajor = 1;
inline constexpr int WindowVersionMinor = 56;

// The subject of a mail to the makers: "MRV <version> ", every character below "!" written as
// "%" and two hexadecimal digits.
std::string AboutMailSubject();

class TfrmAbout : public TMvVForm {
    Q_OBJECT
public:
    explicit TfrmAbout(QWidget* parent = nullptr);
    ~TfrmAbout() override;

    QString WebSite() const;
    // The mailto: address with its subject, as the mail label opens it.
    QString MailUrl() const;

private:
    std::unique_ptr<Ui::TfrmAbout> ui;
};

} // namespace mv
