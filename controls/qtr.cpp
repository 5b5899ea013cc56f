/*
 * Keeps at most one Qt translator installed. A function-local static holds it, so each call can
 * remove and delete the previous one before it loads the translator for the current language.
 */
#include "controls/qtr.h"

#include <QCoreApplication>
#include <QLibraryInfo>
#include <QTranslator>

namespace qv {

bool InstallQtTranslations() {
    static QTranslator* installed = nullptr;
    if (installed) {
        QCoreApplication::removeTranslator(installed);
        delete installed;
        installed = nullptr;
    }
    const std::string language = text::CurrentLanguage();
    // With no language the old translator is already gone, so Qt's built-in English texts stay and
    // the call counts as success.
    if (language.empty()) return true;
    auto* translator = new QTranslator;
    // qtbase_ja.qm from the system's Qt translations: the standard buttons and dialogs.
    if (!translator->load(QStringLiteral("qtbase_") + QString::fromStdString(language),
                          QLibraryInfo::path(QLibraryInfo::TranslationsPath))) {
        delete translator;
        return false;
    }
    QCoreApplication::installTranslator(translator);
    installed = translator;
    return true;
}

}  // namespace qv
