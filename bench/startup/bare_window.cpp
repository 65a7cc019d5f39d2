// The peer of the start-up and memory measurement: a bare Qt Widgets window of
// the program's size with one plain text box where the program has BOX A, set
// up as the program sets up its boxes (word wrap, no scroll bars, no undo
// record), so that what differs is the program and not the box's settings.
//
// With KEYTRACE_BARE_JACK=1 it first opens and activates one JACK client with
// one MIDI input port, as the program does for its device: the floor every
// JACK program pays, measured beside the plain window.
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

#include <jack/jack.h>
#include <jack/midiport.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

int main(int, char** argv)
{
    static int argumentCount = 1;
    QApplication application(argumentCount, argv);

    jack_client_t* client = nullptr;
    if (const char* withJack = std::getenv("KEYTRACE_BARE_JACK"); withJack != nullptr && std::strcmp(withJack, "1") == 0) {
        client = jack_client_open("bench_bare_window", JackNoStartServer, nullptr);
        if (client == nullptr ||
            jack_port_register(client, "midi_in", JACK_DEFAULT_MIDI_TYPE, JackPortIsInput, 0) == nullptr ||
            jack_activate(client) != 0) {
            std::fprintf(stderr, "bench_bare_window: no JACK client\n");
            return 1;
        }
    }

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
    ShownReporter::WatchIfAsked(window);
    const int status = application.exec();
    if (client != nullptr)
        jack_client_close(client);
    return status;
}
