// The window on Windows, in Qt's own event loop as the program runs it: a
// driver thread's callback posts to the component's message-only window, and
// Qt's loop, not the component, dispatches those messages. Runs under Wine on
// the real Windows platform plugin.
#include "application.h"
#include "note_names.h"
#include "window_fixture.h"

#include <new>

class WindowTest : public QObject {
    Q_OBJECT

private slots:
    // Every event a driver thread delivers becomes one line in BOX A, in the
    // order it was played, with nothing in BOX B while the window is idle.
    void eventsFromADriverThreadReachBoxAInOrder()
    {
        TestWindow window = MakeWindow({"USB Keys"});
        window->show();
        QVERIFY(window.fake->IsStarted());
        std::vector<DWORD> played;
        QStringList expected;
        for (unsigned i = 0; i < 600; ++i) {
            const std::uint8_t status = i % 3 == 0 ? 0x90 : i % 3 == 1 ? 0x80 : 0xB0;
            const std::uint8_t first = i % 128;
            const std::uint8_t second = (i * 7) % 128;
            played.push_back(Packed(status, first, second));
            expected.append(QString::fromStdString(EventLine(first, second, status)));
        }
        QCOMPARE(expected[1], QString("01 - 07 - 128"));
        // In batches, so that the ring (1,024 entries) never fills while the
        // loop is away: what is tested is delivery, not overflow.
        for (std::size_t from = 0; from < played.size(); from += 100) {
            const std::vector<DWORD> batch(played.begin() + from, played.begin() + from + 100);
            QVERIFY(window.fake->SendShorts(batch));
            QTRY_COMPARE_WITH_TIMEOUT(BoxLines(*window, "memo1").size(), qsizetype(from + 100), 10000);
        }
        QCOMPARE(BoxLines(*window, "memo1"), expected);
        QCOMPARE(BoxLines(*window, "memo2"), QStringList());
    }

    // An exception from the input handler, raised while Qt's loop dispatched
    // the notification, shows the error box; the window goes on and the event
    // that was not taken arrives with the next one.
    void inputHandlerErrorShowsTheErrorBoxAndTheProgramGoesOn()
    {
        BoxCatcher boxes;
        TestWindow window = MakeWindow({"USB Keys"});
        window->show();
        auto handler = window->MidiInput.OnMidiInput;
        int calls = 0;
        window->MidiInput.OnMidiInput = [&](TMidiInput& sender) {
            if (++calls == 1)
                throw std::bad_alloc();
            handler(sender);
        };
        QVERIFY(window.fake->SendShort(Packed(0x90, 60, 100)));
        QTRY_COMPARE_WITH_TIMEOUT(boxes.boxes.size(), qsizetype(1), 10000);
        QCOMPARE(boxes.boxes[0].text, QString::fromUtf8(std::bad_alloc().what()));
        QCOMPARE(boxes.boxes[0].title, QString("Keytrace"));
        QCOMPARE(boxes.boxes[0].icon, QMessageBox::Critical);

        QVERIFY(window.fake->SendShort(Packed(0x80, 60, 64)));
        QTRY_COMPARE_WITH_TIMEOUT(BoxLines(*window, "memo1"), QStringList({"60 - 100 - 144", "60 - 64 - 128"}),
                                  10000);
        QCOMPARE(boxes.boxes.size(), qsizetype(1));
        QVERIFY(window->isVisible());
    }
};

int main(int argc, char** argv)
{
    TApplication application(argc, argv);
    WindowTest test;
    return QTest::qExec(&test, argc, argv);
}
#include "window_test.moc"
