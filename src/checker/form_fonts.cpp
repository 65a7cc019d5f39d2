#include "form_fonts.h"

#include <QFile>
#include <QFontDatabase>
#include <QWidget>

namespace {

const QString kClassicFace = QStringLiteral("MS Sans Serif");
// Wine's TrueType build of the face carries bitmaps only, drawn for 8 point
// at 96 dpi (an em of 11 pixels); larger or bold text is taken from an
// outline face with Arial's metrics instead.
constexpr int kClassicFacePixelSize = 11;
bool classicFaceRegistered = false;

QString OutlineSubstitute()
{
    for (const QString& family : {QStringLiteral("Liberation Sans"), QStringLiteral("Arial"),
                                  QStringLiteral("DejaVu Sans")}) {
        if (QFontDatabase::hasFamily(family))
            return family;
    }
    return QStringLiteral("Sans Serif");
}

}  // namespace

void RegisterFormFonts()
{
    static bool registered = false;
    if (registered)
        return;
    registered = true;
    if (!QFontDatabase::hasFamily(kClassicFace)) {
        const QString file = QStringLiteral("/usr/share/wine/fonts/ms_sans_serif.ttf");
        if (QFile::exists(file) && QFontDatabase::addApplicationFont(file) >= 0)
            classicFaceRegistered = true;
    }
    if (!QFontDatabase::hasFamily(kClassicFace))
        QFont::insertSubstitution(kClassicFace, OutlineSubstitute());
    if (!QFontDatabase::hasFamily(QStringLiteral("Arial")))
        QFont::insertSubstitution(QStringLiteral("Arial"), OutlineSubstitute());
}

QFont FormFont(const QString& family, int pixelSize, bool bold)
{
    RegisterFormFonts();
    QString face = family;
    if (face == kClassicFace && classicFaceRegistered && (pixelSize != kClassicFacePixelSize || bold))
        face = OutlineSubstitute();
    QFont font(face);
    font.setPixelSize(pixelSize);
    font.setBold(bold);
    return font;
}

void ApplyFormFonts(QWidget* root)
{
    QList<QWidget*> widgets{root};
    widgets += root->findChildren<QWidget*>();
    for (QWidget* widget : widgets) {
        const QVariant height = widget->property("fontHeight");
        if (!height.isValid())
            continue;
        const QFont designed = widget->font();
        widget->setFont(FormFont(designed.family(), -height.toInt(), designed.bold()));
    }
}
