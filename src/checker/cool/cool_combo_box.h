// The skin's drop-down list: pick-only (no typing), unsorted, with rows of a
// fixed height and the picked row drawn in the highlight colours.
#pragma once

#include <QComboBox>

class TCoolComboBox : public QComboBox {
    Q_OBJECT
public:
    explicit TCoolComboBox(QWidget* parent = nullptr);

    int ItemHeight() const noexcept { return itemHeight_; }
    void SetItemHeight(int height);

    // Emits PopupAboutToShow first, so that the items can be brought up to
    // date before the user sees them.
    void showPopup() override;

signals:
    void PopupAboutToShow();

private:
    int itemHeight_ = 13;
};
