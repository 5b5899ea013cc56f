// The About box of a build without the update client (a distribution's package): no Update
// button, and a note that the package manager brings updates, whole inside the box.
#include <gtest/gtest.h>

#include <QLabel>
#include <QPushButton>

#include "engine/text/tr.h"
#include "update/aboutdlg.h"

namespace {

TEST(PackagedAboutBox, SaysThePackageManagerUpdates) {
    struct Case {
        const char* select;  // as SelectLanguage takes it
        const char* note;
    };
    const Case cases[] = {
        {"ja_JP.UTF-8", "このQuorvaneの更新はパッケージマネージャー(apt など)から行われます。"},
        {"en_US.UTF-8", "Updates of this copy of Quorvane come from the package manager (apt and the like)."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.select);
        qv::text::SelectLanguage(c.select);
        qv::CAboutDlg dlg;
        dlg.show();
        EXPECT_TRUE(dlg.findChildren<QPushButton*>().isEmpty()) << "no Update button";
        const auto* note = dlg.findChild<QLabel*>(QStringLiteral("packageNote"));
        ASSERT_NE(note, nullptr);
        EXPECT_EQ(note->text().toStdString(), c.note);
        EXPECT_LE(note->heightForWidth(note->width()), note->height()) << "the note is cut";
        EXPECT_LE(note->geometry().bottom(), dlg.rect().bottom());
    }
    qv::text::SelectLanguage("ja_JP.UTF-8");
}

}  // namespace
