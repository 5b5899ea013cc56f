// A group box with a rounded frame and a title set into the frame line or shown in a coloured band.
#pragma once

#include <QFont>
#include <QGroupBox>
#include <QString>
#include <cstdint>

#include "controls/gdi.h"

namespace qv {

// CXPGroupBox paints a group box itself: a frame with 10 x 10 rounded corners in the border colour,
// and the title either set into the frame line (group style 0, "classic") or in a band across the
// top (any other group style). The setters chain; each but SetTitle repaints the box and the part of
// the parent beneath it at once (UpdateSurface).
//
// The title is the group box's title() padded with one blank on each side, taken at the first paint,
// unless SetTitle came first; once set it stays. The title font starts as the widget's own font
// when the widget is first polished (or at the first font setter, if that is earlier); the font
// setters change that description only.
class CXPGroupBox : public QGroupBox {
    Q_OBJECT
  public:
    explicit CXPGroupBox(QWidget* parent = nullptr);
    explicit CXPGroupBox(const QString& title, QWidget* parent = nullptr);

    CXPGroupBox& SetBorderColor(COLORREF crBorder);
    CXPGroupBox& SetTitleTextColor(COLORREF crText);
    CXPGroupBox& SetBackgroundColor(COLORREF crTitle, COLORREF crClient);
    CXPGroupBox& SetBackgroundColor(COLORREF crBack);
    CXPGroupBox& SetGroupStyle(int nStyle);
    // The drawn title becomes " " + strTitle + " " (two blanks for an empty text).
    CXPGroupBox& SetTitle(const QString& strTitle);
    CXPGroupBox& SetFontBold(bool bBold);
    // The face name (at most 31 characters are kept); IPAGothic stays behind it for Japanese
    // glyphs, which is what the character set argument asked for.
    CXPGroupBox& SetFontName(const QString& strFont, uint8_t byCharSet = 1);
    CXPGroupBox& SetFontUnderline(bool bUnderline);
    CXPGroupBox& SetFontItalic(bool bItalic);
    // Changes the size only, in points; face, weight, italic and underline stay.
    CXPGroupBox& SetFontSize(int nSize);
    CXPGroupBox& SetTitleFont(const QFont& lf);
    // 0 left, 1 centre, 2 right; any other value is taken as 0.
    CXPGroupBox& SetAlignment(int nAlign);

    QString GetDrawnTitle() const { return m_strTitle; }
    const QFont& GetTitleFont() const { return m_lfTitle; }
    int GetAlignment() const { return m_nAlignment; }
    int GetGroupStyle() const { return m_nGroupStyle; }
    COLORREF GetTitleBackColor() const { return m_crTitleBack; }
    COLORREF GetClientBackColor() const { return m_crClientBack; }

  protected:
    bool event(QEvent* e) override;
    void paintEvent(QPaintEvent* event) override;

  private:
    void Attach();
    void ReconstructFont();
    void UpdateSurface();

    QString m_strTitle;
    COLORREF m_crBorder;
    COLORREF m_crTitleBack;
    COLORREF m_crClientBack;
    COLORREF m_crTitleText;
    int m_nGroupStyle = 0;
    int m_nAlignment = 0;
    QFont m_lfTitle;    // the title font's description
    QFont m_fontTitle;  // the font drawn with, built from m_lfTitle
    bool m_bAttached = false;
};

}  // namespace qv
