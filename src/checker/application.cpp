#include "application.h"

#include "handler_guard.h"

namespace {

// Qt's GDI glyph drawing loses whole letters of some faces at some sizes
// (under Wine: every "I" and "!" of Liberation Sans at 11 pixels, the "!" of
// Tahoma at 16), while it measures them right, so the text keeps their gaps.
// Qt's own FreeType drawing has every letter, on Windows as under Wine. The
// platform plugin takes it as an option when it starts, so it is set before
// the application exists; a font engine the user chose is left alone.
int& WithQtGlyphDrawing(int& argc)
{
#ifdef Q_OS_WIN
    QByteArray platform = qgetenv("QT_QPA_PLATFORM");
    if (platform.isEmpty())
        platform = "windows";
    if (platform.startsWith("windows") && !platform.contains("fontengine="))
        qputenv("QT_QPA_PLATFORM", platform + ":fontengine=freetype");
#endif
    return argc;
}

}  // namespace

TApplication::TApplication(int& argc, char** argv) : QApplication(WithQtGlyphDrawing(argc), argv)
{
    setApplicationName(QString::fromLatin1(kApplicationTitle));
}

bool TApplication::notify(QObject* receiver, QEvent* event)
{
    bool handled = false;
    Guarded([&] { handled = QApplication::notify(receiver, event); });
    return handled;
}
