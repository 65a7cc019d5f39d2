// A list of pictures that skinned controls draw from by index.
#pragma once

#include <QList>
#include <QObject>
#include <QPixmap>

class TCoolImages : public QObject {
    Q_OBJECT
public:
    explicit TCoolImages(QObject* parent = nullptr);

    void Add(const QPixmap& picture);
    int Count() const noexcept { return static_cast<int>(pictures_.size()); }
    // A null pixmap for an index outside the list.
    QPixmap Picture(int index) const;

signals:
    void Changed();

private:
    QList<QPixmap> pictures_;
};
