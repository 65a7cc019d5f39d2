/*
 * Paints a push button by hand: a gradient face, a one-pixel bevel, the caption and a dotted focus
 * rectangle. Each paint derives the look from the widget's state and palette, with nothing cached
 * between paints.
 */
#include "cool_btn.h"

#include <QPainter>

TCoolBtn::TCoolBtn(QWidget* parent) : QPushButton(parent)
{
    setFocusPolicy(Qt::StrongFocus);
    setAutoDefault(false);
}

void TCoolBtn::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    const QRect frame = rect().adjusted(0, 0, -1, -1);
    const bool down = isDown();
    const QPalette& colours = palette();

    QLinearGradient face(frame.topLeft(), frame.bottomLeft());
    face.setColorAt(0, down ? colours.button().color().darker(112) : colours.button().color().lighter(108));
    face.setColorAt(1, down ? colours.button().color() : colours.button().color().darker(106));
    painter.fillRect(frame, face);

    // Light above and left with shadow below and right looks raised; pressed, the light edges move
    // to the bottom and right, so the button looks sunken.
    painter.setPen(down ? colours.dark().color() : colours.light().color());
    painter.drawLine(frame.topLeft(), frame.topRight());
    painter.drawLine(frame.topLeft(), frame.bottomLeft());
    painter.setPen(down ? colours.light().color() : colours.shadow().color());
    painter.drawLine(frame.bottomLeft(), frame.bottomRight());
    painter.drawLine(frame.topRight(), frame.bottomRight());

    // Only the enabled state picks the colour group, so the caption keeps its active colour in an
    // inactive window.
    painter.setPen(colours.color(isEnabled() ? QPalette::Active : QPalette::Disabled, QPalette::ButtonText));
    painter.setFont(font());
    const QRect textArea = down ? frame.translated(1, 1) : frame;
    painter.drawText(textArea, Qt::AlignCenter | Qt::TextShowMnemonic, text());

    if (hasFocus()) {
        painter.setPen(QPen(colours.shadow().color(), 1, Qt::DotLine));
        painter.drawRect(frame.adjusted(3, 3, -3, -3));
    }
}
