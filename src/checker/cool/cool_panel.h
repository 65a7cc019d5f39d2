// A container that draws one picture of a TCoolImages list as its wallpaper,
// tiled, so the controls on it sit on the skin instead of a flat face.
#pragma once

#include <QPointer>
#include <QWidget>

class TCoolImages;

class TCoolPanel : public QWidget {
    Q_OBJECT
public:
    explicit TCoolPanel(QWidget* parent = nullptr);

    void SetImages(TCoolImages* images, int index = 0);
    TCoolImages* Images() const { return images_; }
    int ImageIndex() const noexcept { return index_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QPointer<TCoolImages> images_;
    int index_ = 0;
};
