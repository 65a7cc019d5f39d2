#include "cool_label.h"

TCoolLabel::TCoolLabel(QWidget* parent) : QLabel(parent)
{
    setAutoFillBackground(false);
    setAttribute(Qt::WA_TranslucentBackground);
    setMargin(0);
    setIndent(0);
    setWordWrap(false);
    setTextFormat(Qt::PlainText);
}

void TCoolLabel::SetCaption(const QString& caption)
{
    setText(caption);
    if (autoSize_)
        AdjustToText();
}

void TCoolLabel::SetAutoSize(bool on)
{
    autoSize_ = on;
    if (autoSize_)
        AdjustToText();
}

void TCoolLabel::AdjustToText()
{
    const QFontMetrics metrics(font());
    // An empty caption keeps one line's height so the label does not vanish
    // from the layout and reappear with a jump.
    const QSize textSize = text().isEmpty() ? QSize(0, metrics.height())
                                            : metrics.size(Qt::TextSingleLine, text());
    resize(textSize);
}
