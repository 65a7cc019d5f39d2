/*
 * Turns a caught exception into text and shows it in a modal box over the active window.
 */
#include "handler_guard.h"

#include <QApplication>
#include <QMessageBox>

QString ExceptionText(const std::exception_ptr& error)
{
    // Rethrowing gives access to the stored exception's type; one not derived from std::exception
    // carries no readable text.
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& known) {
        // Our messages and the drivers' device names are UTF-8.
        return QString::fromUtf8(known.what());
    } catch (...) {
        return QStringLiteral("Unknown error");
    }
}

void ShowErrorBox(const QString& text)
{
    QMessageBox box(QMessageBox::Critical, QString::fromLatin1(kApplicationTitle), text, QMessageBox::Ok,
                    QApplication::activeWindow());
    box.exec();
}
