// Draws the window's icons into PNG files; run once when a picture changes and commit the PNGs:
//   g++ -std=c++20 -fPIC DrawIcons.cpp $(pkg-config --cflags --libs Qt6Gui) -o /tmp/drawicons
//   QT_QPA_PLATFORM=offscreen /tmp/drawicons gui/resources
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QPainterPath>

#include <functional>

namespace {

// The palette shared by all the drawings.
const QColor Ink(40, 50, 70);
const QColor Paper(250, 250, 240);
const QColor Blue(60, 120, 200);
const QColor Green(50, 150, 70);
const QColor Orange(220, 130, 30);
const QColor Grey(150, 155, 165);

using Drawing = std::function<void(QPainter&)>;

// Each drawing uses a 16×16 unit grid; scaling by size/16 lets one drawing serve both 16- and
// 32-pixel files. The image starts fully transparent.
void Save(const QString& path, int size, const Drawing& draw) {
    QImage image(size, size, QImage::Format_ARGB32);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.scale(size / 16.0, size / 16.0);
    draw(painter);
    painter.end();
    image.save(path, "PNG");
}

// The flap is a V from the top corners down to 60% of the height. Example: for QRectF(1.5, 5.5,
// 11, 8.5) its tip is at (7, 10.6).
void Envelope(QPainter& p, QRectF r) {
    p.setPen(QPen(Ink, 1.0));
    p.setBrush(Paper);
    p.drawRect(r);
    QPainterPath flap;
    flap.moveTo(r.topLeft());
    flap.lineTo(r.center().x(), r.top() + r.height() * 0.6);
    flap.lineTo(r.topRight());
    p.setBrush(Qt::NoBrush);
    p.drawPath(flap);
}

// The arrow sits in the top-right quarter, x 8.5 to 15.5 and y 0.5 to 8, clear of the envelope
// drawn lower left. It points up to y 0.5 or down to y 8 and is outlined in a darker shade of its
// fill.
void Arrow(QPainter& p, bool up, QColor colour) {
    QPainterPath arrow;
    if (up) {
        arrow.moveTo(12, 0.5);
        arrow.lineTo(15.5, 4.5);
        arrow.lineTo(13.2, 4.5);
        arrow.lineTo(13.2, 8);
        arrow.lineTo(10.8, 8);
        arrow.lineTo(10.8, 4.5);
        arrow.lineTo(8.5, 4.5);
    } else {
        arrow.moveTo(12, 8);
        arrow.lineTo(15.5, 4);
        arrow.lineTo(13.2, 4);
        arrow.lineTo(13.2, 0.5);
        arrow.lineTo(10.8, 0.5);
        arrow.lineTo(10.8, 4);
        arrow.lineTo(8.5, 4);
    }
    arrow.closeSubpath();
    p.setPen(QPen(colour.darker(140), 0.6));
    p.setBrush(colour);
    p.drawPath(arrow);
}

void Domain(QPainter& p) {
    p.setPen(QPen(Ink, 1.0));
    p.setBrush(QColor(150, 200, 240));
    p.drawEllipse(QPointF(8, 8), 6.5, 6.5);
    p.setBrush(Qt::NoBrush);
    p.drawEllipse(QPointF(8, 8), 2.8, 6.5);
    p.drawLine(QPointF(1.5, 8), QPointF(14.5, 8));
    p.drawLine(QPointF(8, 1.5), QPointF(8, 14.5));
}

void Accounts(QPainter& p) {
    p.setPen(QPen(Ink, 1.0));
    p.setBrush(QColor(240, 200, 150));
    p.drawEllipse(QPointF(8, 5), 3, 3);
    p.setBrush(Blue);
    QPainterPath body;
    body.moveTo(2.5, 15);
    body.cubicTo(2.5, 9, 13.5, 9, 13.5, 15);
    body.closeSubpath();
    p.drawPath(body);
}

void Filter(QPainter& p) {
    p.setPen(QPen(Ink, 1.0));
    p.setBrush(Orange);
    QPainterPath funnel;
    funnel.moveTo(1.5, 2);
    funnel.lineTo(14.5, 2);
    funnel.lineTo(9.5, 8.5);
    funnel.lineTo(9.5, 14);
    funnel.lineTo(6.5, 12.5);
    funnel.lineTo(6.5, 8.5);
    funnel.closeSubpath();
    p.drawPath(funnel);
}

void Server(QPainter& p) {
    p.setPen(QPen(Ink, 1.0));
    p.setBrush(Grey.lighter(130));
    p.drawRect(QRectF(3.5, 1.5, 9, 13));
    for (double y : {4.5, 7.5, 10.5})
        p.drawLine(QPointF(5.5, y), QPointF(10.5, y));
    p.setPen(Qt::NoPen);
    p.setBrush(Green);
    p.drawEllipse(QPointF(10.5, 12.8), 0.9, 0.9);
}

void Scheduler(QPainter& p) {
    p.setPen(QPen(Ink, 1.0));
    p.setBrush(Paper);
    p.drawEllipse(QPointF(8, 8), 6.5, 6.5);
    // Round caps on the thicker pen give the clock hands rounded ends.
    p.setPen(QPen(Ink, 1.3, Qt::SolidLine, Qt::RoundCap));
    p.drawLine(QPointF(8, 8), QPointF(8, 3.8));
    p.drawLine(QPointF(8, 8), QPointF(11, 9.5));
}

void DialUp(QPainter& p) {
    p.setPen(QPen(Ink, 1.0));
    p.setBrush(QColor(90, 90, 100));
    QPainterPath handset;
    handset.moveTo(2, 6);
    handset.cubicTo(2, 2, 14, 2, 14, 6);
    handset.lineTo(14, 7.5);
    handset.lineTo(10.5, 7.5);
    handset.lineTo(10.5, 6);
    handset.lineTo(5.5, 6);
    handset.lineTo(5.5, 7.5);
    handset.lineTo(2, 7.5);
    handset.closeSubpath();
    p.drawPath(handset);
    p.setBrush(Grey.lighter(120));
    QPainterPath base;
    base.moveTo(4.5, 8.5);
    base.lineTo(11.5, 8.5);
    base.lineTo(14, 14.5);
    base.lineTo(2, 14.5);
    base.closeSubpath();
    p.drawPath(base);
}

void SortingRules(QPainter& p) {
    p.setPen(QPen(Ink, 1.6, Qt::SolidLine, Qt::RoundCap));
    p.drawLine(QPointF(1.5, 3), QPointF(9, 3));
    p.drawLine(QPointF(1.5, 7.5), QPointF(7, 7.5));
    p.drawLine(QPointF(1.5, 12), QPointF(5, 12));
    p.setPen(QPen(Blue, 1.4, Qt::SolidLine, Qt::RoundCap));
    p.drawLine(QPointF(12.5, 2), QPointF(12.5, 14));
    p.drawLine(QPointF(12.5, 14), QPointF(10, 11.2));
    p.drawLine(QPointF(12.5, 14), QPointF(15, 11.2));
}

} // namespace

int main(int argc, char** argv) {
    QGuiApplication app(argc, argv);
    // With no argument the files are written to the current directory.
    const QString folder = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral(".");
    // The array index becomes the file name, config0.png to config8.png, so reordering entries
    // renames the icons.
    const Drawing config[9] = {
        Domain,
        Accounts,
        Filter,
        Server,
        [](QPainter& p) {
            // Envelope with a green downward arrow; entry 7 draws the same with a blue upward one.
            Envelope(p, QRectF(1.5, 5.5, 11, 8.5));
            Arrow(p, false, Green);
        },
        Scheduler,
        DialUp,
        [](QPainter& p) {
            Envelope(p, QRectF(1.5, 5.5, 11, 8.5));
            Arrow(p, true, Blue);
        },
        SortingRules,
    };
    for (int i = 0; i < 9; ++i)
        Save(QStringLiteral("%1/config%2.png").arg(folder).arg(i), 16, config[i]);
    const Drawing tray = [](QPainter& p) { Envelope(p, QRectF(1, 3, 14, 10)); };
    // The tray icon is drawn at 16 and 32 pixels from the same drawing, scaled by 1 and 2.
    Save(folder + QStringLiteral("/tray16.png"), 16, tray);
    Save(folder + QStringLiteral("/tray32.png"), 32, tray);
    return 0;
}
