// Cost of one line in BOX A, early and late in a long session: 100,000 lines
// through LogMessage in bursts of 1 and of 64, the event loop running (and
// painting) between bursts, on the offscreen platform. The peer is a plain
// QPlainTextEdit of the same size and font, one appendPlainText per line.
//
//   bench_memo [lines [burst]]
//
// On a real display with a screen reader's bus (QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1
// under dbus-run-session), the same with accessibility active: Qt then tells
// the reader of every edit. BOX A's line says which it was.
//
// With --copy, on a real X display (Xvfb): the time from the copy key to the
// text in the clipboard as another program reads it (xclip), BOX A of the
// window against a plain QPlainTextEdit of the same size and font holding the
// same lines, alternating, in one run.
//
//   bench_memo --copy [lines [rounds]]
#include "cool/cool_memo.h"
#include "form_fonts.h"
#include "main_window.h"
#include "note_names.h"
#include "platform/fake/fake_driver.h"

#include <QAccessible>
#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QKeyEvent>
#include <QPlainTextEdit>
#include <QProcess>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct Figures {
    double first = 0;  // microseconds per line, first 1,000 lines
    double last = 0;   // microseconds per line, last 1,000 lines
    double all = 0;    // microseconds per line overall
};

// addLine(i) adds line i; the loop runs after every burst.
Figures Measure(int lines, int burst, const std::function<void(int)>& addLine)
{
    std::vector<double> perLine(lines);
    for (int start = 0; start < lines; start += burst) {
        const int end = std::min(lines, start + burst);
        const auto began = Clock::now();
        for (int i = start; i < end; ++i)
            addLine(i);
        QCoreApplication::processEvents();
        const double spent = std::chrono::duration<double, std::micro>(Clock::now() - began).count();
        for (int i = start; i < end; ++i)
            perLine[i] = spent / (end - start);
    }
    Figures figures;
    const int window = std::min(1000, lines);
    for (int i = 0; i < window; ++i) {
        figures.first += perLine[i];
        figures.last += perLine[lines - 1 - i];
    }
    for (double spent : perLine)
        figures.all += spent;
    figures.first /= window;
    figures.last /= window;
    figures.all /= lines;
    return figures;
}

TMyMidiEvent EventFor(int i)
{
    TMyMidiEvent event;
    event.StatusByte = static_cast<std::uint8_t>(144 + i % 16);
    event.FirstData = static_cast<std::uint8_t>(i % 128);
    event.SecondData = static_cast<std::uint8_t>(1 + i % 127);
    return event;
}

void Report(const char* who, int burst, const Figures& figures, const Figures* peer)
{
    std::printf("%-16s burst %2d: first 1000 %8.2f us/line, last 1000 %8.2f us/line, all %8.2f us/line, "
                "last/first %5.2f",
                who, burst, figures.first, figures.last, figures.all, figures.last / figures.first);
    if (peer)
        std::printf(", last vs peer %5.3f", figures.last / peer->last);
    std::printf("\n");
    std::fflush(stdout);
}

// The line LogMessage writes to BOX A for event i.
QString LineFor(int i)
{
    const TMyMidiEvent event = EventFor(i);
    return QString::fromStdString(EventLine(event.FirstData, event.SecondData, event.StatusByte));
}

void Press(QWidget& box, Qt::Key key, const QString& text)
{
    QKeyEvent press(QEvent::KeyPress, key, Qt::ControlModifier, text);
    QApplication::sendEvent(&box, &press);
    QKeyEvent release(QEvent::KeyRelease, key, Qt::ControlModifier, text);
    QApplication::sendEvent(&box, &release);
}

// Runs xclip with the event loop going (we own the selection and must serve
// it); returns the number of bytes it printed.
qint64 ClipboardBytes()
{
    QProcess xclip;
    QEventLoop loop;
    QObject::connect(&xclip, &QProcess::finished, &loop, &QEventLoop::quit);
    xclip.start(QStringLiteral("xclip"), {QStringLiteral("-o"), QStringLiteral("-selection"), QStringLiteral("clipboard")});
    loop.exec();
    return xclip.readAllStandardOutput().size();
}

struct CopyFigures {
    double selectAll;  // ms, Ctrl+A handled
    double copy;       // ms, from Ctrl+C to xclip holding every byte
};

CopyFigures TimeCopy(QPlainTextEdit& box, qint64 expectedBytes)
{
    box.activateWindow();
    box.setFocus();
    box.moveCursor(QTextCursor::End);
    QCoreApplication::processEvents();
    QElapsedTimer timer;
    timer.start();
    Press(box, Qt::Key_A, QStringLiteral("\x01"));
    QCoreApplication::processEvents();
    const double selectAll = timer.nsecsElapsed() / 1e6;
    timer.restart();
    Press(box, Qt::Key_C, QStringLiteral("\x03"));
    const qint64 bytes = ClipboardBytes();
    const double copy = timer.nsecsElapsed() / 1e6;
    if (bytes != expectedBytes)
        std::fprintf(stderr, "clipboard held %lld bytes, %lld expected\n", static_cast<long long>(bytes),
                     static_cast<long long>(expectedBytes));
    return {selectAll, copy};
}

int CopyBench(int lines, int rounds)
{
    QString all;
    for (int i = 0; i < lines; ++i) {
        if (i > 0)
            all += QLatin1Char('\n');
        all += LineFor(i);
    }
    const qint64 expectedBytes = all.toUtf8().size();

    QPlainTextEdit plain;
    plain.setFont(FormFont(QStringLiteral("MS Sans Serif"), 11, false));
    plain.setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    plain.setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    plain.resize(150, 129);
    plain.show();
    for (int start = 0; start < lines; start += 1000) {
        for (int i = start; i < std::min(lines, start + 1000); ++i)
            plain.appendPlainText(LineFor(i));
        QCoreApplication::processEvents();
    }

    TfMain window(std::make_unique<FakeMidiInDriver>(std::vector<FakeDevice>{{"Bench Keys"}}));
    window.show();
    auto* boxA = window.findChild<TCoolMemo*>(QStringLiteral("memo1"));
    for (int start = 0; start < lines; start += 1000) {
        for (int i = start; i < std::min(lines, start + 1000); ++i)
            window.LogMessage(EventFor(i));
        QCoreApplication::processEvents();
    }
    if (boxA == nullptr || boxA->Lines().Text() != all || plain.toPlainText() != all) {
        std::fprintf(stderr, "the boxes do not hold the same lines\n");
        return 1;
    }
    std::printf("%d lines (%lld bytes), copy key to xclip holding them, ms\n", lines,
                static_cast<long long>(expectedBytes));
    std::vector<double> plainCopy, oursCopy;
    for (int round = 0; round < rounds; ++round) {
        const CopyFigures p = TimeCopy(plain, expectedBytes);
        const CopyFigures o = TimeCopy(*boxA, expectedBytes);
        plainCopy.push_back(p.copy);
        oursCopy.push_back(o.copy);
        std::printf("round %d: plain QPlainTextEdit select-all %8.1f copy %8.1f | BOX A select-all %8.1f copy %8.1f"
                    " | ratio %5.2f\n",
                    round + 1, p.selectAll, p.copy, o.selectAll, o.copy, o.copy / p.copy);
        std::fflush(stdout);
    }
    std::sort(plainCopy.begin(), plainCopy.end());
    std::sort(oursCopy.begin(), oursCopy.end());
    const double plainMedian = plainCopy[plainCopy.size() / 2];
    const double oursMedian = oursCopy[oursCopy.size() / 2];
    std::printf("median copy: plain %.1f ms, BOX A %.1f ms, ratio %.2f\n", plainMedian, oursMedian,
                oursMedian / plainMedian);
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc > 1 && std::string(argv[1]) == "--copy") {
        int count = 1;
        QApplication application(count, argv);
        return CopyBench(argc > 2 ? std::atoi(argv[2]) : 100000, argc > 3 ? std::atoi(argv[3]) : 5);
    }
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    int count = 1;
    QApplication application(count, argv);
    const int lines = argc > 1 ? std::atoi(argv[1]) : 100000;
    std::printf("%d lines into a 150 x 129 box, event loop between bursts\n", lines);

    std::vector<int> bursts{1, 64};
    if (argc > 2)
        bursts = {std::atoi(argv[2])};
    for (int burst : bursts) {
        Figures peer;
        {
            QPlainTextEdit plain;
            plain.setFont(FormFont(QStringLiteral("MS Sans Serif"), 11, false));
            plain.setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
            plain.setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
            plain.resize(150, 129);
            plain.show();
            QCoreApplication::processEvents();
            peer = Measure(lines, burst, [&](int i) {
                const TMyMidiEvent event = EventFor(i);
                plain.appendPlainText(QString::fromStdString(
                    std::to_string(event.FirstData) + " - " + std::to_string(event.SecondData) + " - " +
                    std::to_string(event.StatusByte)));
            });
        }
        Report("appendPlainText", burst, peer, nullptr);

        Figures ours;
        bool accessible = false;
        {
            TfMain window(std::make_unique<FakeMidiInDriver>(std::vector<FakeDevice>{{"Bench Keys"}}));
            window.show();
            QCoreApplication::processEvents();
            ours = Measure(lines, burst, [&](int i) { window.LogMessage(EventFor(i)); });
            accessible = QAccessible::isActive();
            auto* boxA = window.findChild<TCoolMemo*>(QStringLiteral("memo1"));
            if (boxA == nullptr || boxA->Lines().Count() != lines) {
                std::fprintf(stderr, "BOX A holds the wrong number of lines\n");
                return 1;
            }
        }
        Report(accessible ? "BOX A, a11y on" : "BOX A, a11y off", burst, ours, &peer);
    }
    return 0;
}
