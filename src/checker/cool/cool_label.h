// A transparent label that takes the size of its caption, so that the panel's
// wallpaper shows around the text and a longer caption is never clipped.
#pragma once

#include <QLabel>

class TCoolLabel : public QLabel {
    Q_OBJECT
public:
    explicit TCoolLabel(QWidget* parent = nullptr);

    QString Caption() const { return text(); }
    // Sets the text and, with AutoSize on, fits the label to it at once.
    void SetCaption(const QString& caption);
    bool AutoSize() const noexcept { return autoSize_; }
    void SetAutoSize(bool on);
    // Resizes to the caption; the top-left corner stays where it is.
    void AdjustToText();

private:
    bool autoSize_ = true;
};
