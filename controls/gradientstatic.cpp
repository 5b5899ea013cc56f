#include "gradientstatic.h"

#include <QGuiApplication>
#include <QLinearGradient>
#include <QPainter>
#include <QPalette>

namespace qv {

// The colours are the system's when the control is made, as a caption's are: the active
// caption's colour fading into the dialog's face, in the caption's text colour.
CGradientStatic::CGradientStatic(QWidget* parent)
    : QLabel(parent),
      m_crStart(QGuiApplication::palette().color(QPalette::Active, QPalette::Highlight)),
      m_crEnd(QGuiApplication::palette().color(QPalette::Active, QPalette::Button)),
      m_crText(QGuiApplication::palette().color(QPalette::Active, QPalette::HighlightedText)) {}

CGradientStatic::~CGradientStatic() = default;

void CGradientStatic::paintEvent(QPaintEvent*) {
    QPainter dc(this);
    const QRect rc = rect();
    if (m_bCanGradientFill) {
        // The colour runs from the left edge to the right one and is constant top to bottom.
        QLinearGradient gradient(rc.left(), 0, rc.left() + rc.width(), 0);
        gradient.setColorAt(0.0, m_crStart);
        gradient.setColorAt(1.0, m_crEnd);
        dc.fillRect(rc, gradient);
    } else {
        DrawGradientBands(dc, rc, m_crStart, m_crEnd);
    }
    dc.setPen(m_crText);
    dc.setFont(font());
    // One line, vertically centred; text too long for the control is cut at its edge.
    const QRect textRect = rc.adjusted(m_nTextIndent, 0, 0, 0);
    dc.drawText(textRect, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, text());
}

void DrawGradientBands(QPainter& painter, const QRect& rect, const QColor& start, const QColor& end) {
    // The band width is held as a 32-bit float and the edges truncated toward zero, so every
    // control of a given width gets the same stripes.
    const float span = static_cast<float>(rect.width()) / 255.0f;
    const auto channel = [](int from, int to, int i) {
        return static_cast<int>((to - from) * i / 255.0 + from);
    };
    for (int i = 0; i < 255; ++i) {
        const int left = rect.left() + static_cast<int>(static_cast<float>(i) * span);
        const int right = rect.left() + static_cast<int>(static_cast<float>(i + 1) * span);
        if (right <= left) continue;
        const QColor color(channel(start.red(), end.red(), i), channel(start.green(), end.green(), i),
                           channel(start.blue(), end.blue(), i));
        painter.fillRect(QRect(left, rect.top(), right - left, rect.height()), color);
    }
}

}  // namespace qv
