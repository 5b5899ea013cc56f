#include "ui/quorvaneapp.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QApplication>
#include <QComboBox>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFont>
#include <QPixmap>
#include <QStyleFactory>
#include <QTimer>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "controls/gdi.h"
#include "controls/qtr.h"
#include "engine/letters.h"
#include "ui/quorvanedlg.h"
#include "update/buildidentity.h"

namespace qv {

namespace {

const char* const kUsage = TrNoop(
    "usage: quorvane [--sector-size 512|4096] [--images-only] [--screenshot FILE [--drive N] [--select N]] "
    "[IMAGE...]\n"
    "       quorvane --version\n"
    "  IMAGE          a disk image file, listed after the machine's drives as \"Disk image (name)\"\n"
    "  --sector-size  treat the images as drives with 4096-byte sectors\n"
    "  --images-only  list the image files only, not the machine's drives\n"
    "  --screenshot   lay the window out, save its picture as a PNG and exit; --drive picks the\n"
    "                 drive list entry (-1: the last), --select clicks a region of its map\n");

bool ParseInt(const char* text, long lo, long hi, long* out) {
    char* end = nullptr;
    errno = 0;
    const long v = std::strtol(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || v < lo || v > hi) return false;
    *out = v;
    return true;
}

}  // namespace

std::string SingleInstanceLockPath(uid_t euid, const char* runtimeDir) {
    if (euid == 0) return kMachineLockPath;
    struct stat st {};
    if (runtimeDir && *runtimeDir && stat(runtimeDir, &st) == 0 && S_ISDIR(st.st_mode))
        return std::string(runtimeDir) + "/quorvane.lock";
    return "/run/lock/quorvane-" + std::to_string(euid) + ".lock";
}

std::string SingleInstanceLockPath() {
    return SingleInstanceLockPath(geteuid(), std::getenv("XDG_RUNTIME_DIR"));
}

int AcquireSingleInstanceLock(const std::string& path) {
    // A lock on an open file rather than the file's existence: it is released when the process
    // ends, also when it crashes, so a later start never finds a stale mark. Nothing but a regular
    // file of our own is taken for the mark: no link is followed and no FIFO or device is opened
    // for it.
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
    if (fd < 0) return -2;
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid()) {
        close(fd);
        return -2;
    }
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

int CQuorvaneApp::InitInstance(int argc, char** argv) {
    DialogOptions options;
    std::string screenshot;
    long select = -1, drive = 0;
    bool haveDrive = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        long v = 0;
        auto value = [&](long lo, long hi) { return i + 1 < argc && ParseInt(argv[++i], lo, hi, &v); };
        if (a == "--sector-size") {
            if (!value(512, 4096) || (v != 512 && v != 4096)) {
                std::fputs(Tr(kUsage), stderr);
                return 2;
            }
            options.imageSectorBytes = uint32_t(v);
        } else if (a == "--images-only") {
            options.machineDisks = false;
        } else if (a == "--screenshot" && i + 1 < argc) {
            screenshot = argv[++i];
        } else if (a == "--select") {
            if (!value(0, 1000)) {
                std::fputs(Tr(kUsage), stderr);
                return 2;
            }
            select = v;
        } else if (a == "--drive") {
            if (!value(-1, 1000)) {
                std::fputs(Tr(kUsage), stderr);
                return 2;
            }
            drive = v;
            haveDrive = true;
        } else if (a == "--version") {
            std::printf("quorvane %s\n", BuildVersion());
            return 0;
        } else if (a == "--help" || a == "-h") {
            std::fputs(Tr(kUsage), stdout);
            return 0;
        } else if (!a.empty() && a[0] == '-') {
            std::fputs(Tr(kUsage), stderr);
            return 2;
        } else {
            struct stat st {};
            if (stat(a.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
                std::fprintf(stderr, "%s\n",
                             Format(Tr("Unable to open %1: not a disk image file"), a).c_str());
                return 1;
            }
            options.imageFiles.push_back(a);
        }
    }

    // A copy is running already: end without a word, as a second start always has. A screenshot
    // changes nothing and ends by itself, so it neither needs the mark nor is kept out by it.
    if (screenshot.empty()) {
        m_hSingleInstanceEvent = AcquireSingleInstanceLock(SingleInstanceLockPath());
        if (m_hSingleInstanceEvent == -1) return 0;
    }

    QApplication app(argc, argv);
    QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
    QFont font = QApplication::font();
    font.setFamilies(UiGothicFamilies());
    font.setPointSize(9);
    QApplication::setFont(font);
    InstallQtTranslations();

    for (const std::string& image : options.imageFiles)
        LetterTable::Instance().RegisterImage(image, options.imageSectorBytes);

    CQuorvaneDlg dlg(options);
    if (screenshot.empty()) {
        dlg.exec();
        return 0;
    }
    dlg.show();
    QApplication::processEvents();
    if (haveDrive) {
        const int n = dlg.m_cmbDrive->count();
        const int index = drive < 0 ? n - 1 : int(drive);
        if (index >= 0 && index < n) {
            dlg.m_cmbDrive->setCurrentIndex(index);
            dlg.RefreshDriveMap();
        }
    }
    if (select >= 0 && !dlg.ClickRegion(int(select)))
        std::fprintf(stderr, "%s\n", Format(Tr("Region %1 cannot be clicked"), select).c_str());
    // The usage chart may still be counting the selected volume's FAT on its worker: the picture
    // waits for the figures (a minute at most; a volume that takes longer is shown without them).
    QElapsedTimer waited;
    waited.start();
    while (dlg.m_driveInfo->IsCounting() && waited.elapsed() < 60000)
        QApplication::processEvents(QEventLoop::AllEvents, 50);
    QApplication::processEvents();
    const bool saved = dlg.grab().save(QString::fromStdString(screenshot), "PNG");
    if (!saved) std::fprintf(stderr, "%s\n", Format(Tr("Cannot write %1"), screenshot).c_str());
    return saved ? 0 : 1;
}

}  // namespace qv
