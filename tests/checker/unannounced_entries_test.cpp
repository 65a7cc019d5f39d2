// Entries that no notification will announce: the post for them was refused,
// or the pass that took them ended early on an error. After the last note of
// a phrase no further message comes to announce them, so the window's own
// timer must find them. POSIX only: the refused post is made by filling the
// channel's pipe.
#include "window_fixture.h"

#include "failing_allocations.h"

#include <cerrno>
#include <cstdint>
#include <new>
#include <unistd.h>

class UnannouncedEntriesTest : public QObject {
    Q_OBJECT

private slots:
    void refusedPostIsMadeUpFor()
    {
        TestWindow window = MakeWindow({"USB Keys"});
        NotifyChannel& channel = window->MidiInput.NotifyWindow();
        // Fill the pipe with words no handler knows, so that the callback's
        // post is refused; then take them out again, unseen by the window.
        const std::uint16_t filler = 0;
        std::size_t words = 0;
        while (write(channel.Target(), &filler, sizeof filler) == sizeof filler)
            ++words;
        QCOMPARE(errno, EAGAIN);
        QVERIFY(window.fake->SendShort(Packed(144, 60, 100)));
        QVERIFY(window.fake->SendShort(Packed(128, 60, 0)));
        std::uint16_t word;
        std::size_t read_back = 0;
        while (read(channel.PollFd(), &word, sizeof word) == sizeof word) {
            QCOMPARE(word, filler);
            ++read_back;
        }
        QCOMPARE(read_back, words);  // nothing of the callback's got through
        QTRY_COMPARE_WITH_TIMEOUT(BoxLines(*window, "memo1"), QStringList({"60 - 100 - 144", "60 - 00 - 128"}),
                                  2000);
    }

    void passEndedByAnErrorIsTriedAgain()
    {
        BoxCatcher boxes;
        TestWindow window = MakeWindow({"USB Keys"});
        NotifyChannel& channel = window->MidiInput.NotifyWindow();
        QVERIFY(window.fake->SendShort(Packed(144, 60, 100)));
        QVERIFY(window.fake->SendShort(Packed(128, 60, 0)));
        // The notification is taken away, as if this pass had been started
        // by it: nothing else is on its way.
        std::uint16_t word;
        QVERIFY(read(channel.PollFd(), &word, sizeof word) == sizeof word);
        QCOMPARE(word, std::uint16_t{963});
        // The first allocation of the pass is the first event's.
        FailNextAllocation();
        window->MidiInputMidiInput(window->MidiInput);
        QVERIFY(!AllocationFailureArmed());
        QCOMPARE(BoxLines(*window, "memo1"), QStringList{});
        QCOMPARE(boxes.Texts(), QStringList{QString::fromUtf8(std::bad_alloc().what())});
        QTRY_COMPARE_WITH_TIMEOUT(BoxLines(*window, "memo1"), QStringList({"60 - 100 - 144", "60 - 00 - 128"}),
                                  2000);
        QCOMPARE(boxes.Texts().size(), 1);
    }
};

QTEST_MAIN(UnannouncedEntriesTest)
#include "unannounced_entries_test.moc"
