// Cost of one line in BOX A, early and late in a long session: 100,000 lines
// through LogMessage in bursts of 1 and of 64, the event loop running (and
// painting) between bursts, on the offscreen platform. The peer is a plain
// QPlainTextEdit of the same size and font, one appendPlainText per line.
//
//   bench_memo [lines [burst]]
#include "cool/cool_memo.h"
#include "form_fonts.h"
#include "main_window.h"
#include "platform/fake/fake_driver.h"

#include <QApplication>
#include <QPlainTextEdit>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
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

}  // namespace

int main(int argc, char** argv)
{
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
        {
            TfMain window(std::make_unique<FakeMidiInDriver>(std::vector<FakeDevice>{{"Bench Keys"}}));
            window.show();
            QCoreApplication::processEvents();
            ours = Measure(lines, burst, [&](int i) { window.LogMessage(EventFor(i)); });
            auto* boxA = window.findChild<TCoolMemo*>(QStringLiteral("memo1"));
            if (boxA == nullptr || boxA->Lines().Count() != lines) {
                std::fprintf(stderr, "BOX A holds the wrong number of lines\n");
                return 1;
            }
        }
        Report("LogMessage/BOX A", burst, ours, &peer);
    }
    return 0;
}
