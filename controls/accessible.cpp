/*
 * Gives screen readers interfaces for two self-painted controls through a factory installed once
 * into Qt's accessibility system. The factory matches the class name and returns CMapAccessible
 * for the partition map or CChartAccessible for the usage chart. Other objects get null, which
 * leaves them to Qt's default handling. CMapAccessible creates a CRegionAccessible for each region
 * index only when first asked, registers it with QAccessible and caches its id, so later questions
 * get the same interface. Every answer is read from the control at the time of asking.
 */
#include "controls/accessible.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QPointer>
#include <map>
#include <memory>

#include "controls/percentagectrl.h"
#include "controls/usagechart.h"

namespace qv {

namespace {

// One region of the map: named by the text the map draws in it and its size, as the map's tip
// names it ("E: FAT32  32.00 GB"); selectable, and selected where the map shows it green. The
// interface holds only the map and the index: it reads the region afresh at every question, so
// a map rebuilt since answers with what it shows now.
class CRegionAccessible : public QAccessibleInterface, public QAccessibleActionInterface {
  public:
    CRegionAccessible(CPercentageCtrl* map, int index) : m_map(map), m_index(index) {}

    // A cleared QPointer (the map was destroyed) or an index at or past the current count (the map
    // has fewer regions now) makes the region invalid; the other methods check this before
    // touching the map.
    bool isValid() const override { return m_map && m_index < m_map->GetItemCount(); }
    QObject* object() const override { return nullptr; }
    QWindow* window() const override { return m_map ? m_map->window()->windowHandle() : nullptr; }
    QAccessibleInterface* parent() const override {
        // The parent is whatever Qt returns for the map, which for this class comes from
        // ControlFactory.
        return m_map ? QAccessible::queryAccessibleInterface(m_map.data()) : nullptr;
    }
    // Regions are leaves: they have no children, and no point inside them maps to one.
    QAccessibleInterface* child(int) const override { return nullptr; }
    int childCount() const override { return 0; }
    int indexOfChild(const QAccessibleInterface*) const override { return -1; }
    QAccessibleInterface* childAt(int, int) const override { return nullptr; }

    QString text(QAccessible::Text t) const override {
        if (!isValid() || t != QAccessible::Name) return {};
        const QString size = pctmap::FormatSizeLine(m_map->GetItemSize(m_index), m_map->GetUnitFactor());
        const QString label = m_map->GetItemText(m_index);
        // When the size line is empty the name is the label alone; otherwise the two are joined by
        // two spaces.
        return size.isEmpty() ? label : label + QStringLiteral("  ") + size;
    }
    void setText(QAccessible::Text, const QString&) override {}
    QRect rect() const override {
        if (!isValid()) return {};
        const QRect r = m_map->ItemRect(m_index);
        // ItemRect is in the map's coordinates, while readers expect screen coordinates, so only
        // the top-left corner is mapped and the size is kept.
        return QRect(m_map->mapToGlobal(r.topLeft()), r.size());
    }
    QAccessible::Role role() const override { return QAccessible::ListItem; }
    QAccessible::State state() const override {
        QAccessible::State s;
        if (!isValid()) {
            s.invalid = true;
            return s;
        }
        s.selectable = s.focusable = true;
        s.selected = m_map->IsItemSelected(m_index);
        // Focus is reported only for the selected region while the map holds keyboard focus,
        // matching the map's focusChild.
        s.focused = s.selected && m_map->hasFocus();
        s.disabled = !m_map->isEnabled();
        s.invisible = !m_map->isVisible();
        return s;
    }
    void* interface_cast(QAccessible::InterfaceType type) override {
        return type == QAccessible::ActionInterface ? static_cast<QAccessibleActionInterface*>(this)
                                                    : nullptr;
    }

    // Selecting a region through the reader does what a click on it does.
    QStringList actionNames() const override { return {pressAction()}; }
    void doAction(const QString& name) override {
        // A press on a region that is no longer valid is ignored.
        if (name == pressAction() && isValid()) m_map->SelectItem(m_index);
    }
    QStringList keyBindingsForAction(const QString&) const override { return {}; }

  private:
    QPointer<CPercentageCtrl> m_map;
    int m_index;
};

// The map: a list of its regions. Its value is the region selected.
class CMapAccessible : public QAccessibleWidget {
  public:
    explicit CMapAccessible(CPercentageCtrl* map) : QAccessibleWidget(map, QAccessible::List) {}
    ~CMapAccessible() override {
        // Each cached region was registered with Qt, so it is removed from the registry and
        // destroyed here.
        for (const auto& [index, id] : m_children) QAccessible::deleteAccessibleInterface(id);
    }

    int childCount() const override { return Map()->GetItemCount(); }
    QAccessibleInterface* child(int index) const override {
        if (index < 0 || index >= childCount()) return nullptr;
        auto found = m_children.find(index);
        // The cache can hold indexes past a shrunken count; the bounds check above keeps them from
        // being returned.
        if (found != m_children.end()) return QAccessible::accessibleInterface(found->second);
        auto* region = new CRegionAccessible(Map(), index);
        // The registry takes the new region; m_children is mutable because child is const.
        m_children[index] = QAccessible::registerAccessibleInterface(region);
        return region;
    }
    int indexOfChild(const QAccessibleInterface* child) const override {
        for (const auto& [index, id] : m_children)
            if (QAccessible::accessibleInterface(id) == child) return index < childCount() ? index : -1;
        return -1;
    }
    QAccessibleInterface* childAt(int x, int y) const override {
        // The reader asks with screen coordinates; ItemRect works in local ones.
        const QPoint local = Map()->mapFromGlobal(QPoint(x, y));
        for (int i = 0; i < childCount(); ++i)
            if (Map()->ItemRect(i).contains(local)) return child(i);
        return nullptr;
    }
    QAccessibleInterface* focusChild() const override {
        const int selected = Map()->GetSelectedIndex();
        // A negative selected index means nothing is selected.
        return Map()->hasFocus() && selected >= 0 ? child(selected) : nullptr;
    }
    QString text(QAccessible::Text t) const override {
        if (t == QAccessible::Value) {
            const int selected = Map()->GetSelectedIndex();
            // The value is the selected region's name, or empty when nothing is selected or the
            // index is stale.
            return selected >= 0 && selected < childCount() ? child(selected)->text(QAccessible::Name)
                                                            : QString();
        }
        return QAccessibleWidget::text(t);
    }

  private:
    // widget() is the map given to the constructor, so the cast holds.
    CPercentageCtrl* Map() const { return static_cast<CPercentageCtrl*>(widget()); }
    mutable std::map<int, QAccessible::Id> m_children;
};

// The chart: its two captions as its description ("Used: 1.20 GB, Free: 2.80 GB"), none while
// it shows no volume.
class CChartAccessible : public QAccessibleWidget {
  public:
    explicit CChartAccessible(CDriveInfo* chart) : QAccessibleWidget(chart, QAccessible::Chart) {}
    QString text(QAccessible::Text t) const override {
        const auto* chart = static_cast<const CDriveInfo*>(widget());
        if (t == QAccessible::Description) {
            // With no root, or a total of 0 (a volume that was not measured), there is no
            // description.
            if (chart->m_strRoot.empty() || chart->m_ullTotalBytes == 0) return {};
            return chart::UsedCaption(chart->m_ullUsedBytes) + QStringLiteral(", ") +
                   chart::FreeCaption(chart->m_ullFreeBytes);
        }
        return QAccessibleWidget::text(t);
    }
};

QAccessibleInterface* ControlFactory(const QString& className, QObject* object) {
    // Objects that are not widgets are rejected before the static_casts below.
    if (!object || !object->isWidgetType()) return nullptr;
    if (className == QLatin1String("qv::CPercentageCtrl"))
        return new CMapAccessible(static_cast<CPercentageCtrl*>(object));
    if (className == QLatin1String("qv::CDriveInfo"))
        return new CChartAccessible(static_cast<CDriveInfo*>(object));
    return nullptr;
}

}  // namespace

void InstallControlAccessibility() {
    // The local static is initialised only once, even across threads, so repeated calls never
    // install the factory a second time.
    static const bool installed = [] {
        QAccessible::installFactory(ControlFactory);
        return true;
    }();
    (void)installed;
}

}  // namespace qv
