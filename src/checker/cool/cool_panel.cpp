/*
 * Paints a tiled picture from an image list it does not own, repainting when the list changes. The
 * list is held by a QPointer, so one that has been destroyed reads as null.
 */
#include "cool_panel.h"

#include "cool_images.h"

#include <QPaintEvent>
#include <QPainter>

TCoolPanel::TCoolPanel(QWidget* parent) : QWidget(parent)
{
    // The wallpaper covers every pixel, so Qt need not clear the background first.
    setAttribute(Qt::WA_OpaquePaintEvent);
}

void TCoolPanel::SetImages(TCoolImages* images, int index)
{
    if (images_)
        disconnect(images_, nullptr, this, nullptr);
    images_ = images;
    index_ = index;
    if (images_)
        connect(images_, &TCoolImages::Changed, this, qOverload<>(&QWidget::update));
    update();
}

void TCoolPanel::paintEvent(QPaintEvent* event)
{
    QPainter painter(this);
    const QPixmap wallpaper = images_ ? images_->Picture(index_) : QPixmap();
    // The background is not cleared beforehand, so without a picture the panel must fill the area
    // itself.
    if (wallpaper.isNull())
        painter.fillRect(event->rect(), palette().window());
    else
        painter.drawTiledPixmap(rect(), wallpaper);
}
