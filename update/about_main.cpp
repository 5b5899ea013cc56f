// quorvane-about: the About box on its own, for trying it out and for screenshots.
//   quorvane-about [--screenshot FILE]
#include <QApplication>
#include <QPixmap>
#include <cstdio>
#include <cstring>

#include "update/aboutdlg.h"

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Quorvane"));
    QApplication::setWindowIcon(qv::LoadAppIcon());

    const char* screenshot = nullptr;
    // Only --screenshot FILE is accepted; any other argument, or the flag without a file, prints
    // the usage and exits with 2.
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--screenshot") == 0 && i + 1 < argc) {
            screenshot = argv[++i];
        } else {
            std::fprintf(stderr, "usage: quorvane-about [--screenshot FILE]\n");
            return 2;
        }
    }

    qv::CAboutDlg dlg;
    if (!screenshot) {
        dlg.exec();
        return 0;
    }
    // Shown without exec, and events processed once, so the box is laid out and painted before
    // grab captures it.
    dlg.show();
    QApplication::processEvents();
    if (!dlg.grab().save(QString::fromLocal8Bit(screenshot), "PNG")) {
        std::fprintf(stderr, "quorvane-about: cannot write %s\n", screenshot);
        return 1;
    }
    return 0;
}
