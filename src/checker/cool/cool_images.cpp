/*
 * Keeps pictures at the index they were added at and signals each addition to its users.
 */
#include "cool_images.h"

TCoolImages::TCoolImages(QObject* parent) : QObject(parent) {}

void TCoolImages::Add(const QPixmap& picture)
{
    pictures_.append(picture);
    emit Changed();
}

QPixmap TCoolImages::Picture(int index) const
{
    return index >= 0 && index < pictures_.size() ? pictures_.at(index) : QPixmap();
}
