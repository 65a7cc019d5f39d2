// The peer of the start-up and memory measurement: a bare Qt Widgets window of
// the program's size with one plain text box where the program has BOX A, set
// up as the program sets up its boxes (word wrap, no scroll bars, no undo
// record), so that what differs is the program and not the box's settings.
//
// It reports its first frame as the program does (KEYTRACE_REPORT_SHOWN=1).
// Lines arrive on stdin, one a line; each read's complete lines go into the
// box as one insertion, as the program's box inserts one burst. At the end
// of input it writes "lines <count>" to stderr.
#include "shown_report.h"

#include <QApplication>
#include <QPlainTextEdit>
#include <QSocketNotifier>
#include <QTextCursor>
#include <QWidget>

#include <cstdio>
#include <unistd.h>

int main(int, char** argv)
{
    static int argumentCount = 1;
    QApplication application(argumentCount, argv);

    QWidget window;
    window.setWindowTitle(QStringLiteral("Bare window"));
    window.resize(422, 524);
    window.move(240, 179);
    auto* box = new QPlainTextEdit(&window);
    box->setGeometry(48, 87, 150, 129);
    box->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    box->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    box->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    box->setUndoRedoEnabled(false);

    QByteArray partial;
    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    QObject::connect(&input, &QSocketNotifier::activated, &window, [&] {
        char buffer[65536];
        const ssize_t got = read(STDIN_FILENO, buffer, sizeof buffer);
        if (got <= 0) {
            input.setEnabled(false);
            const int count = box->document()->isEmpty() ? 0 : box->document()->blockCount();
            std::fprintf(stderr, "lines %d\n", count);
            std::fflush(stderr);
            return;
        }
        partial.append(buffer, got);
        const qsizetype end = partial.lastIndexOf('\n');
        if (end < 0)
            return;
        QString chunk = QString::fromUtf8(partial.left(end));
        partial.remove(0, end + 1);
        QTextCursor cursor(box->document());
        cursor.movePosition(QTextCursor::End);
        if (!box->document()->isEmpty())
            chunk.prepend(QLatin1Char('\n'));
        cursor.insertText(chunk);
        box->setTextCursor(cursor);
        box->ensureCursorVisible();
    });

    window.show();
    TShownReporter::WatchIfAsked(window);
    return application.exec();
}
