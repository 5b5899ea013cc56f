// The main window's drive list: what an entry shows of its drive, and how a text wider than the
// box is shortened.
#pragma once

#include <QComboBox>
#include <QString>

#include "controls/balloontip.h"

namespace qv {

// The drive list: each entry names the drive, its size and its device path, so that two sticks of
// one model, or two loop devices over files of one name, read differently. A text wider than the box keeps
// the name whole and shortens the path from its start, which keeps the folder nearest the file;
// the whole text is the entry's tip (the box's own balloon shows it in place of its hint).
class CDriveList : public QComboBox, public CToolTipSource {
  public:
    explicit CDriveList(QWidget* parent) : QComboBox(parent) {}

    static constexpr int kNameRole = Qt::UserRole;
    static constexpr int kPathRole = Qt::UserRole + 1;
    static constexpr int kSizeRole = Qt::UserRole + 2;
    // The text of an entry: its name, its size (where known), then its path.
    static QString EntryText(const QString& name, const QString& size, const QString& path) {
        return name + (size.isEmpty() ? QString() : QStringLiteral("  ") + size) + QStringLiteral("  ") +
               path;
    }

    // Whether path a comes before b when the runs of digits in them are read as numbers, as a
    // person counts: /dev/loop2 before /dev/loop10.
    static bool PathBefore(const QString& a, const QString& b);

    QString ToolTipTextAt(const QPoint&) const override {
        return Elided() != currentText() ? currentText() : QString();
    }

    // The entry shown, shortened to the box's field.
    QString Elided() const;

  protected:
    void paintEvent(QPaintEvent*) override;
};

}  // namespace qv
