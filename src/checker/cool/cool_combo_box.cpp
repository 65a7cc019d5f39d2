/*
 * Draws the drop-down's rows and reports changes of the selection to screen readers. The delegate
 * asks its owner for the row height at each size query, so the owner holds the only copy of it.
 * Opening the list emits a signal before the base class shows it, which lets a directly connected
 * slot change the items first.
 */
#include "cool_combo_box.h"

#include <QAbstractItemView>
#include <QAccessible>
#include <QPainter>
#include <QStyledItemDelegate>

namespace {

class FixedRowDelegate : public QStyledItemDelegate {
public:
    FixedRowDelegate(const TCoolComboBox& owner, QObject* parent) : QStyledItemDelegate(parent), owner_(owner) {}

    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override
    {
        return {QStyledItemDelegate::sizeHint(option, index).width(), owner_.ItemHeight()};
    }

    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override
    {
        // The row under the pointer counts as picked too, so the highlight follows the mouse
        // before a click.
        const bool picked = option.state & (QStyle::State_Selected | QStyle::State_MouseOver);
        painter->fillRect(option.rect, picked ? option.palette.highlight() : option.palette.base());
        painter->setPen(option.palette.color(picked ? QPalette::HighlightedText : QPalette::Text));
        painter->setFont(option.font);
        painter->drawText(option.rect.adjusted(2, 0, -2, 0), Qt::AlignLeft | Qt::AlignVCenter,
                          index.data(Qt::DisplayRole).toString());
    }

private:
    // A reference is enough: the owner is also the parent that deletes the delegate.
    const TCoolComboBox& owner_;
};

}  // namespace

TCoolComboBox::TCoolComboBox(QWidget* parent) : QComboBox(parent)
{
    setEditable(false);
    setInsertPolicy(QComboBox::InsertAtBottom);
    setMaxVisibleItems(8);
    setItemDelegate(new FixedRowDelegate(*this, this));
    // A reader hears the picked device as the list's description (its name
    // is its heading's): tell it when that changes.
    connect(this, &QComboBox::currentIndexChanged, this, [this] {
        // Index changes made from code are reported too; the event is built only while an
        // accessibility client is active.
        if (QAccessible::isActive()) {
            QAccessibleEvent changed(this, QAccessible::DescriptionChanged);
            QAccessible::updateAccessibility(&changed);
        }
    });
}

void TCoolComboBox::SetItemHeight(int height)
{
    itemHeight_ = height;
    // Rows already laid out keep their old height until the view asks the delegate for sizes
    // again.
    view()->doItemsLayout();
}

void TCoolComboBox::showPopup()
{
    emit PopupAboutToShow();
    QComboBox::showPopup();
}
