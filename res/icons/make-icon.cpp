// Draws the application icon: a disk drive with "FAT32" on its label.
//   make-icon OUT.png [SIZE]
// SIZE is the edge in pixels (64 when left out). The build renders the sizes the desktop's icon
// theme looks for (res/CMakeLists.txt); res/icons/quorvane.png, the window's own copy in its
// resources, is the 64-pixel rendering, and res/icons/quorvane.svg the same drawing for the
// theme's scalable folder; both are made by hand when the icon changes:
//   QT_QPA_PLATFORM=offscreen build/res/make-icon res/icons/quorvane.png
#include <QFont>
#include <QGuiApplication>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <cstdlib>

int main(int argc, char** argv) {
    QGuiApplication app(argc, argv);
    // The drawing is laid out on a 64-unit square and scaled to the size asked for.
    const int size = argc > 2 ? std::atoi(argv[2]) : 64;
    if (size < 16 || size > 1024) return 2;
    QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::TextAntialiasing);
    p.scale(size / 64.0, size / 64.0);

    // The drive's body: a rounded slab in steel grey, lit from the top.
    QLinearGradient body(0, 6, 0, 58);
    body.setColorAt(0, QColor(0xD8, 0xDE, 0xE6));
    body.setColorAt(1, QColor(0x8A, 0x96, 0xA6));
    p.setPen(QPen(QColor(0x40, 0x48, 0x55), 2));
    p.setBrush(body);
    p.drawRoundedRect(QRectF(4, 8, 56, 48), 7, 7);

    // The label: a blue band that carries the file system's name.
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(0x1E, 0x5A, 0xC8));
    p.drawRoundedRect(QRectF(9, 14, 46, 22), 3, 3);
    // Below 32 pixels the letters would be a grey smear: the blue band alone reads better.
    if (size >= 32) {
        QFont font(QStringLiteral("DejaVu Sans"));
        font.setBold(true);
        font.setPixelSize(14);
        p.setFont(font);
        p.setPen(Qt::white);
        p.drawText(QRectF(9, 14, 46, 22), Qt::AlignCenter, QStringLiteral("FAT32"));
    }

    // The activity light and two screws, with a thin white rim.
    p.setPen(Qt::white);
    p.setBrush(QColor(0x3C, 0xD2, 0x5A));
    p.drawEllipse(QPointF(48, 47), 3.5, 3.5);
    p.setBrush(QColor(0x55, 0x5F, 0x6E));
    p.drawEllipse(QPointF(12, 47), 2, 2);
    p.drawEllipse(QPointF(22, 47), 2, 2);
    p.end();
    return image.save(argc > 1 ? argv[1] : "quorvane.png") ? 0 : 1;
}
