// A static text that works as a web link: blue underlined text on the dialog's face, a hand
// cursor, and a click that opens an address through the desktop's URL handler.
#pragma once

#include <QLabel>
#include <QString>

#include "engine/text/tr.h"

namespace qv {

// The text of the link to the bonus page, to be shown through QTr ("おまけ" in Japanese).
// TRANSLATORS: a link in the About box to a page of extras.
inline constexpr const char* kBonusLinkText = TrNoop("Bonus");

class CLinkStatic : public QLabel {
  public:
    explicit CLinkStatic(QWidget* parent = nullptr);
    CLinkStatic(const QString& text, QWidget* parent = nullptr);
    ~CLinkStatic() override;

    // The address a click on a link showing text opens: the bonus page for exactly the bonus link's
    // text in the language the program speaks, otherwise the text itself.
    static QString LinkTarget(const QString& text);
    static QString BonusPageAddress();

    // Opens address in the browser of the user at the desktop: as that user when the window
    // runs as root through pkexec, or, where that cannot be done safely, by showing the address
    // in a box over parent for the user to copy (linkopen.h).
    static void OpenAddress(const QString& address, QWidget* parent);

  protected:
    void mousePressEvent(QMouseEvent* event) override;
};

}  // namespace qv
