// A static text control that paints its area as a horizontal colour gradient and draws its text
// on top, like a window caption.
#pragma once

#include <QColor>
#include <QLabel>

class QPainter;

namespace qv {

class CGradientStatic : public QLabel {
  public:
    explicit CGradientStatic(QWidget* parent = nullptr);
    ~CGradientStatic() override;

    // Both take effect at the next paint; neither repaints by itself.
    void SetStartColor(const QColor& color) { m_crStart = color; }
    void SetLabelTextColor(const QColor& color) { m_crText = color; }
    // Chooses the toolkit's smooth gradient (the default) or the banded painter.
    void SetCanGradientFill(bool can) { m_bCanGradientFill = can; }

    QColor StartColor() const { return m_crStart; }
    QColor EndColor() const { return m_crEnd; }
    QColor LabelTextColor() const { return m_crText; }
    int TextIndent() const { return m_nTextIndent; }

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    int m_nTextIndent = 10;  // pixels between the left edge and the text
    QColor m_crStart;        // colour at the left edge
    QColor m_crEnd;          // colour at the right edge
    QColor m_crText;
    bool m_bCanGradientFill = true;
};

// The banded gradient: 255 vertical bands of one solid colour each, the i-th carrying i/255 of
// the way from start to end, so the end colour itself is never painted. Bands whose edges round
// to the same pixel are empty, which leaves a narrow rectangle with one stripe per pixel at most.
void DrawGradientBands(QPainter& painter, const QRect& rect, const QColor& start, const QColor& end);

}  // namespace qv
