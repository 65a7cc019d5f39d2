// A push button of the skin: a flat face over the wallpaper with a raised
// bevel, and the usual focus and enabled states.
#pragma once

#include <QPushButton>

class TCoolBtn : public QPushButton {
    Q_OBJECT
public:
    explicit TCoolBtn(QWidget* parent = nullptr);

protected:
    void paintEvent(QPaintEvent* event) override;
};
