#include "controls/memdc.h"

#include <QPagedPaintDevice>
#include <QPaintEngine>

namespace qv {

QRect CMemDC::ClipBox(const QPainter& dc) {
    QPaintDevice* device = dc.device();
    // The device in the painter's base (untransformed) coordinates: device-independent pixels.
    const QRect base(0, 0, device->width(), device->height());
    const QTransform& world = dc.worldTransform();
    bool invertible = false;
    const QTransform toLogical = world.inverted(&invertible);
    QRect logical = invertible ? toLogical.mapRect(base) : base;
    if (QPaintEngine* engine = dc.paintEngine()) {
        // During a widget paint the engine's system clip is the region being repainted, in the
        // backing store's device pixels; the device transform (world transform, the widget's place
        // in the backing store and the device pixel ratio together) leads there from logical
        // coordinates. Outside a paint event the system clip is empty.
        const QRegion systemClip = engine->systemClip();
        bool ok = false;
        const QTransform fromDevice = dc.deviceTransform().inverted(&ok);
        if (!systemClip.isEmpty() && ok)
            logical &= fromDevice.mapRect(QRectF(systemClip.boundingRect())).toAlignedRect();
    }
    if (dc.hasClipping()) logical &= dc.clipBoundingRect().toAlignedRect();
    return logical;
}

CMemDC::CMemDC(QPainter* pDC, const QRect* pRect)
    : m_pDC(pDC),
      m_rect(pRect ? *pRect : ClipBox(*pDC)),
      m_bMemDC(dynamic_cast<QPagedPaintDevice*>(pDC->device()) == nullptr) {
    const QColor background = pDC->background().color();
    if (!m_bMemDC) {
        // A printer has no screen to flicker on; fill the area and let drawing go straight through.
        pDC->fillRect(m_rect, background);
        return;
    }
    // The image is laid out in the target's base coordinates (world transform applied), so a
    // scaled or shifted target still gets its pixels at the right place.
    const QTransform& world = pDC->worldTransform();
    m_deviceRect = world.mapRect(m_rect);
    const qreal dpr = pDC->device()->devicePixelRatioF();
    m_bitmap = QImage(m_deviceRect.size() * dpr, QImage::Format_RGB32);
    m_bitmap.setDevicePixelRatio(dpr);
    m_memPainter.begin(&m_bitmap);
    m_memPainter.setWorldTransform(world *
                                   QTransform::fromTranslate(-m_deviceRect.left(), -m_deviceRect.top()));
    m_memPainter.setFont(pDC->font());
    m_memPainter.setBackground(pDC->background());
    m_memPainter.fillRect(m_rect, background);
}

CMemDC::~CMemDC() {
    if (!m_bMemDC) return;
    m_memPainter.end();
    // One plain copy of the whole covered area, in base coordinates.
    m_pDC->save();
    m_pDC->setWorldTransform(QTransform());
    m_pDC->setCompositionMode(QPainter::CompositionMode_Source);
    m_pDC->drawImage(m_deviceRect.topLeft(), m_bitmap);
    m_pDC->restore();
}

}  // namespace qv
