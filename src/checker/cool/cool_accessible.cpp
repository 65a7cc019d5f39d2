/*
 * Gives Qt's accessibility layer its interfaces for the skin's labels and drop-downs.
 * InstallCoolAccessible registers a factory, which Qt calls with a class name and an object; the
 * factory answers with the matching interface. The interfaces hold no copy of the text or the
 * selection: each query reads the widget as it is then, and a label's name also draws on the
 * heading that HeadingOf finds among its siblings.
 */
#include "cool_accessible.h"

#include "cool_combo_box.h"
#include "cool_label.h"

#include <QAbstractItemView>
#include <QAccessible>
#include <QAccessibleWidget>

namespace {

// The label whose buddy widget is, among its siblings: its heading.
const QLabel* HeadingOf(const QWidget* widget)
{
    // A buddy link points from the heading to the widget, so the way back is a scan of the
    // parent's children; the first match in child order wins.
    const QWidget* parent = widget->parentWidget();
    if (parent == nullptr)
        return nullptr;
    for (const QObject* sibling : parent->children()) {
        const auto* label = qobject_cast<const QLabel*>(sibling);
        if (label != nullptr && label != widget && label->buddy() == widget)
            return label;
    }
    return nullptr;
}

class CoolLabelAccessible : public QAccessibleWidget {
public:
    explicit CoolLabelAccessible(TCoolLabel* label) : QAccessibleWidget(label, QAccessible::StaticText) {}

    QString text(QAccessible::Text kind) const override
    {
        if (kind != QAccessible::Name)
            return QAccessibleWidget::text(kind);
        const auto* label = static_cast<const TCoolLabel*>(widget());
        // A name set on the label itself goes before one composed from the heading.
        if (!label->accessibleName().isEmpty())
            return label->accessibleName();
        const QLabel* heading = HeadingOf(label);
        if (heading == nullptr)
            return label->text();
        // Trimmed before the colon test: a trailing space would hide the colon from endsWith, and
        // a second one would be added.
        const QString lead = heading->text().trimmed();
        if (label->text().isEmpty())
            return lead;
        // "Count down:" and "Number of keys pressed:" bring their colon; a
        // heading without one, such as "Press a key", gets it here.
        return lead + (lead.endsWith(QLatin1Char(':')) ? QStringLiteral(" ") : QStringLiteral(": ")) + label->text();
    }

    QList<QPair<QAccessibleInterface*, QAccessible::Relation>> relations(
        QAccessible::Relation match) const override
    {
        auto found = QAccessibleWidget::relations(match);
        const auto* label = static_cast<const TCoolLabel*>(widget());
        // The base class reports the labels that name this widget; the other direction, the widget
        // that this label names, is added here.
        if ((match & QAccessible::Labelled) && label->buddy() != nullptr) {
            if (QAccessibleInterface* buddy = QAccessible::queryAccessibleInterface(label->buddy()))
                found.append({buddy, QAccessible::Labelled});
        }
        return found;
    }
};

// What Qt's own drop-down interface does (the list as its one child, the
// actions that open and close it), with the heading's name on every platform.
class CoolComboBoxAccessible : public QAccessibleWidget {
public:
    explicit CoolComboBoxAccessible(TCoolComboBox* list) : QAccessibleWidget(list, QAccessible::ComboBox) {}

    QString text(QAccessible::Text kind) const override
    {
        switch (kind) {
        case QAccessible::Value:
        case QAccessible::Description:
            // Name is left to the base class, so the picked item isn't used for it.
            return List()->currentText();
        default:
            return QAccessibleWidget::text(kind);
        }
    }

    int childCount() const override { return 1; }

    QAccessibleInterface* child(int index) const override
    {
        return index == 0 ? QAccessible::queryAccessibleInterface(List()->view()) : nullptr;
    }

    int indexOfChild(const QAccessibleInterface* child) const override
    {
        // The inverse of child(): the view's object gives 0, anything else, null included, gives
        // -1.
        return child != nullptr && child->object() == List()->view() ? 0 : -1;
    }

    QStringList actionNames() const override
    {
        return QStringList{showMenuAction(), pressAction()} + QAccessibleWidget::actionNames();
    }

    void doAction(const QString& action) override
    {
        if (action != showMenuAction() && action != pressAction()) {
            QAccessibleWidget::doAction(action);
            return;
        }
        // Both actions toggle the list. Opening goes through TCoolComboBox::showPopup, so
        // PopupAboutToShow is emitted for a screen reader's request as well.
        if (List()->view()->isVisible())
            List()->hidePopup();
        else
            List()->showPopup();
    }

private:
    TCoolComboBox* List() const { return static_cast<TCoolComboBox*>(widget()); }
};

QAccessibleInterface* CoolAccessibleFactory(const QString& className, QObject* object)
{
    // Qt asks with an object's class names from the most derived upwards, so a subclass is matched
    // by its base's name and the cast still holds. Null lets Qt go on looking.
    if (className == QLatin1String("TCoolLabel"))
        return new CoolLabelAccessible(static_cast<TCoolLabel*>(object));
    if (className == QLatin1String("TCoolComboBox"))
        return new CoolComboBoxAccessible(static_cast<TCoolComboBox*>(object));
    return nullptr;
}

}  // namespace

void InstallCoolAccessible()
{
    // The initializer of a static local runs once, so later calls install nothing; the comma gives
    // the variable a value, as installFactory returns none.
    static const bool installed = (QAccessible::installFactory(CoolAccessibleFactory), true);
    (void)installed;
}
