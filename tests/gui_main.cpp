// The widget and window tests need one QApplication for the whole run, with the window's font.
#include <gtest/gtest.h>

#include <QApplication>
#include <QFont>
#include <cstdlib>

#include "controls/gdi.h"
#include "controls/qtr.h"
#include "tests/privatestate.h"

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    // The window journals its changes: into a folder of the run's own.
    qvtest::UsePrivateStateFolder();
    // ctest lists the tests by running this program at build time, where no display need exist.
    if (!std::getenv("QT_QPA_PLATFORM")) setenv("QT_QPA_PLATFORM", "offscreen", 1);
    QApplication app(argc, argv);
    QFont font = QApplication::font();
    font.setFamilies(qv::UiGothicFamilies());
    font.setPointSize(9);
    QApplication::setFont(font);
#ifndef QV_TEST_LANGUAGE_FROM_ENVIRONMENT
    // The tests compare the Japanese texts, the program's own language, whatever the environment of
    // the run says.
    qv::text::SelectLanguage("ja_JP.UTF-8");
#endif
    // Qt's texts in the language chosen; the tests that select another install them again.
    qv::InstallQtTranslations();
    return RUN_ALL_TESTS();
}
