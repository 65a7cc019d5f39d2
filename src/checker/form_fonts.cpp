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

#ifdef Q_OS_WIN
QString classicOutlineFace;

// Windows keeps MS Sans Serif as a bitmap face, which does not scale to the
// form's larger and bold text; its TrueType twin, Microsoft Sans Serif, has the
// same metrics, and Tahoma is the face Windows moved its dialogs to from it.
// Wine ships Tahoma but Qt may not list it there, so it is loaded from its
// file then.
QString ClassicOutlineFace()
{
    for (const QString& family : {QStringLiteral("Microsoft Sans Serif"), QStringLiteral("Tahoma")}) {
        if (QFontDatabase::hasFamily(family))
            return family;
    }
    QString face;
    for (const QString& folder : {qEnvironmentVariable("WINDIR") + QStringLiteral("/Fonts"),
                                  QStringLiteral("/usr/share/wine/fonts")}) {
        for (const QString& name : {QStringLiteral("tahoma.ttf"), QStringLiteral("tahomabd.ttf")}) {
            const QString file = folder + QLatin1Char('/') + name;
            const int id = QFile::exists(file) ? QFontDatabase::addApplicationFont(file) : -1;
            if (id >= 0 && face.isEmpty())
                face = QFontDatabase::applicationFontFamilies(id).value(0);
        }
        if (!face.isEmpty())
            return face;
    }
    return OutlineSubstitute();
}
#endif

}  // namespace

void RegisterFormFonts()
{
    static bool registered = false;
    if (registered)
        return;
    registered = true;
#ifdef Q_OS_WIN
    classicOutlineFace = ClassicOutlineFace();
#else
    if (!QFontDatabase::hasFamily(kClassicFace)) {
        const QString file = QStringLiteral("/usr/share/wine/fonts/ms_sans_serif.ttf");
        if (QFile::exists(file) && QFontDatabase::addApplicationFont(file) >= 0)
            classicFaceRegistered = true;
    }
    if (!QFontDatabase::hasFamily(kClassicFace))
        QFont::insertSubstitution(kClassicFace, OutlineSubstitute());
#endif
    if (!QFontDatabase::hasFamily(QStringLiteral("Arial")))
        QFont::insertSubstitution(QStringLiteral("Arial"), OutlineSubstitute());
}

QFont FormFont(const QString& family, int pixelSize, bool bold)
{
    RegisterFormFonts();
    QString face = family;
#ifdef Q_OS_WIN
    if (face == kClassicFace)
        face = classicOutlineFace;
#endif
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
