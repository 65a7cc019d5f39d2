// Start-up measurement: with KEYTRACE_REPORT_SHOWN=1 in the environment, the
// moment the window's first frame has been painted is written to stderr as
//   shown-monotonic-ns <CLOCK_MONOTONIC nanoseconds>
// so that a harness can compare start-up times of programs that report it the
// same way. Without the variable nothing is watched and nothing is printed.
#pragma once

#include <QEvent>
#include <QObject>
#include <QWidget>
#include <QWindow>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <time.h>

class ShownReporter : public QObject {
public:
    // Call after window.show(), when the window has its native handle.
    static void WatchIfAsked(QWidget& window)
    {
        const char* asked = std::getenv("KEYTRACE_REPORT_SHOWN");
        if (asked == nullptr || std::strcmp(asked, "1") != 0 || window.windowHandle() == nullptr)
            return;
        window.windowHandle()->installEventFilter(new ShownReporter(window.windowHandle()));
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() != QEvent::Expose || !static_cast<QWindow*>(watched)->isExposed())
            return false;
        // The window paints while it handles its first expose: handled here,
        // so that the time taken is the one after the frame was drawn.
        watched->removeEventFilter(this);
        watched->event(event);
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        std::fprintf(stderr, "shown-monotonic-ns %lld\n",
                     static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec);
        std::fflush(stderr);
        deleteLater();
        return true;
    }

private:
    explicit ShownReporter(QObject* parent) : QObject(parent) {}
};
