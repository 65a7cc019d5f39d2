// The two modes and the lines events become in them.
#include "window_fixture.h"

#include "note_names.h"

#include <QComboBox>

namespace {

// Sets only the three message bytes and leaves the event's other fields at their defaults. The
// status comes first here, while the lines in the boxes show it last.
TMyMidiEvent Event(std::uint8_t status, std::uint8_t first, std::uint8_t second)
{
    TMyMidiEvent event;
    event.StatusByte = status;
    event.FirstData = first;
    event.SecondData = second;
    return event;
}

// The full idle state, checked both on a new window and after a run ends by countdown or reset. A
// failing QVERIFY or QCOMPARE returns from Check only; the test is marked as failed, but the
// calling slot goes on.
struct Idle {
    static void Check(TfMain& window)
    {
        QVERIFY(!window.Started());
        QVERIFY(Find<QWidget>(window, "bStart")->isEnabled());
        QVERIFY(!Find<QWidget>(window, "bReset")->isEnabled());
        QVERIFY(Find<QWidget>(window, "cmbInput")->isEnabled());
        // isHidden asks whether the label itself was hidden, so the answer doesn't depend on the
        // window being on screen, as it would with isVisible.
        QVERIFY(Find<QWidget>(window, "lKey")->isHidden());
        QVERIFY(Find<QWidget>(window, "lPress")->isHidden());
        QVERIFY(!window.ThreadedTimer.isActive());
        QCOMPARE(window.CountDown(), 30);
        // The number and its label are checked apart, since the window could reset one and forget
        // the other.
        QCOMPARE(Caption(window, "lCountDown"), QString("30"));
    }
};

}  // namespace

// Qt Test runs each private slot as a test of its own, and a slot with a _data partner once per
// row. Every test makes its own window, so no count or text carries over.
class CheckRunTest : public QObject {
    Q_OBJECT

private slots:
    void startsIdle()
    {
        TestWindow window = MakeWindow({"Keys"});
        Idle::Check(*window);
        // One tick a second, so the 30 ticks of a run last thirty seconds.
        QCOMPARE(window->ThreadedTimer.interval(), 1000);
        QCOMPARE(window->KeyCount(), 0);
    }

    // Starting clears both boxes, not only box A. Box A gets its line from an idle event, and box
    // B's is added by hand because idle events write nothing there.
    void startEntersTheRunAndClearsBoxA()
    {
        TestWindow window = MakeWindow({"Keys"});
        window->LogMessage(Event(144, 62, 90));
        QCOMPARE(BoxLines(*window, "memo1"), QStringList{"62 - 90 - 144"});
        Find<TCoolMemo>(*window, "memo2")->Lines().Add("left over");

        // Clicks the real button, so its connection to the handler is tested too; most other tests
        // call bStartClick directly.
        QTest::mouseClick(Find<QWidget>(*window, "bStart"), Qt::LeftButton);
        QVERIFY(window->Started());
        QCOMPARE(BoxLines(*window, "memo1"), QStringList{});
        QCOMPARE(BoxLines(*window, "memo2"), QStringList{});
        QVERIFY(!Find<QWidget>(*window, "bStart")->isEnabled());
        QVERIFY(Find<QWidget>(*window, "bReset")->isEnabled());
        QVERIFY(!Find<QWidget>(*window, "cmbInput")->isEnabled());
        QVERIFY(!Find<QWidget>(*window, "lKey")->isHidden());
        QVERIFY(!Find<QWidget>(*window, "lPress")->isHidden());
        QVERIFY(window->ThreadedTimer.isActive());
    }

    // Calls the timer's handler directly, so the test doesn't wait thirty seconds. The loop makes
    // 29 ticks, with the label going from 29 to 1 and the run still on; the tick after it is the
    // thirtieth and ends the run.
    void countDownEndsTheRunOnTheThirtiethTick()
    {
        TestWindow window = MakeWindow({"Keys"});
        window->bStartClick();
        window->LogMessage(Event(144, 60, 100));
        for (int left = 29; left >= 1; --left) {
            window->ThreadedTimerTimer();
            QCOMPARE(Caption(*window, "lCountDown"), QString::number(left));
            QVERIFY(window->Started());
        }
        // Box B still holds its line before the last tick, which shows that the thirtieth tick is
        // what empties it.
        QCOMPARE(BoxLines(*window, "memo2").size(), 1);
        window->ThreadedTimerTimer();
        Idle::Check(*window);
        QCOMPARE(BoxLines(*window, "memo1"), QStringList{});
        QCOMPARE(BoxLines(*window, "memo2"), QStringList{});
        // A new run counts from 30 again.
        window->bStartClick();
        window->ThreadedTimerTimer();
        QCOMPARE(Caption(*window, "lCountDown"), QString("29"));
    }

    // After a reset the count and its label differ on purpose of the test: KeyCount is 0 while
    // lDebug still shows the last value, 2. The label catches up with the next counted event.
    void resetClearsBothBoxesButKeepsTheCounterLabel()
    {
        TestWindow window = MakeWindow({"Keys"});
        window->bStartClick();
        window->LogMessage(Event(144, 60, 100));
        // 145 is a note-on on the second channel; both channels feed the same count, which makes
        // it 2.
        window->LogMessage(Event(145, 64, 100));
        window->ThreadedTimerTimer();
        // Box A gets no line from events during a run, so text is put there by hand to show that
        // reset clears it as well.
        Find<TCoolMemo>(*window, "memo1")->Lines().Add("typed by the user");
        QCOMPARE(Caption(*window, "lDebug"), QString("2"));

        QTest::mouseClick(Find<QWidget>(*window, "bReset"), Qt::LeftButton);
        Idle::Check(*window);
        QCOMPARE(window->KeyCount(), 0);
        QCOMPARE(Caption(*window, "lDebug"), QString("2"));
        QCOMPARE(Caption(*window, "lPress"), QString());
        QCOMPARE(BoxLines(*window, "memo1"), QStringList{});
        QCOMPARE(BoxLines(*window, "memo2"), QStringList{});
        // The next press counts from 0 again.
        window->bStartClick();
        window->LogMessage(Event(144, 60, 1));
        // The label goes from 2 to 1, not to 3: counting starts from the cleared KeyCount, not
        // from the number still on show.
        QCOMPARE(Caption(*window, "lDebug"), QString("1"));
    }

    // Covers both ways to release a key: C by a note-off (128), D by a note-on with velocity 0.
    // The count goes 1, 0, 1, 0, so it ends where it began.
    void pressAndReleaseOfCAndDGiveFourLines()
    {
        TestWindow window = MakeWindow({"Keys"});
        window->bStartClick();
        window->LogMessage(Event(144, 60, 100));
        window->LogMessage(Event(128, 60, 64));
        window->LogMessage(Event(144, 62, 90));
        window->LogMessage(Event(144, 62, 0));
        QCOMPARE(BoxLines(*window, "memo2"),
                 QStringList({"60 - 100 - 144 <-- Press", "60 - 64 - 128 <-- Release", "62 - 90 - 144 <-- Press",
                              "62 - 00 - 144 <-- Release"}));
        QCOMPARE(window->KeyCount(), 0);
        QCOMPARE(Caption(*window, "lDebug"), QString("0"));
        QCOMPARE(BoxLines(*window, "memo1"), QStringList{});
    }

    // Each row is one event sent to a new window, idle or running, so keyCount is also the change
    // that event makes: 1 for a press, -1 for a release, 0 for everything else.
    void logMessage_data()
    {
        QTest::addColumn<bool>("running");
        QTest::addColumn<int>("status");
        QTest::addColumn<int>("first");
        QTest::addColumn<int>("second");
        QTest::addColumn<QString>("boxA");     // the line, or empty for none
        QTest::addColumn<QString>("boxB");     // the line, or empty for none
        QTest::addColumn<QString>("pressed");  // lPress afterwards; "-" for untouched
        QTest::addColumn<int>("keyCount");

        // An empty string in this column means the label was cleared, as a release does, so "left
        // alone" needs a mark of its own.
        const QString untouched = "-";
        // The worked examples.
        QTest::newRow("middle C pressed") << true << 144 << 60 << 100 << "" << "60 - 100 - 144 <-- Press"
                                          << "You pressed a C" << 1;
        QTest::newRow("note-on velocity 0 releases") << true << 144 << 60 << 0 << "" << "60 - 00 - 144 <-- Release"
                                                     << "" << -1;
        QTest::newRow("note-off releases") << true << 128 << 60 << 64 << "" << "60 - 64 - 128 <-- Release" << ""
                                           << -1;
        QTest::newRow("idle note-on") << false << 144 << 62 << 90 << "62 - 90 - 144" << "" << untouched << 0;
        QTest::newRow("control change in a run") << true << 176 << 7 << 100 << "" << "" << untouched << 0;

        // Every channel counts.
        for (int channel = 0; channel < 16; ++channel) {
            // The low four bits of the status hold the channel from 0, while row names count from
            // 1: channel 15 is named "note-on channel 16" and has status 144 + 15 = 159. Note 64
            // is 5 * 12 + 4, an E.
            const QByteArray on = "note-on channel " + QByteArray::number(channel + 1);
            QTest::newRow(on.constData()) << true << 144 + channel << 64 << 1 << ""
                                          << QString("64 - 01 - %1 <-- Press").arg(144 + channel) << "You pressed a E"
                                          << 1;
            const QByteArray onZero = on + " velocity 0";
            QTest::newRow(onZero.constData()) << true << 144 + channel << 64 << 0 << ""
                                              << QString("64 - 00 - %1 <-- Release").arg(144 + channel) << "" << -1;
            const QByteArray off = "note-off channel " + QByteArray::number(channel + 1);
            QTest::newRow(off.constData()) << true << 128 + channel << 64 << 64 << ""
                                           << QString("64 - 64 - %1 <-- Release").arg(128 + channel) << "" << -1;
        }

        // Not keys: nothing in a run, one raw line while idle.
        const struct {
            // Each entry makes two rows, and line is what box A shows in the idle one. The
            // statuses include the nearest ones outside the key range: 127 lies just below the
            // first note-off, 128, and 160 just above the last note-on, 159.
            const char* kind;
            int status, first, second;
            const char* line;
        } others[] = {
            {"poly aftertouch", 160, 60, 30, "60 - 30 - 160"},
            {"poly aftertouch 0", 160, 60, 0, "60 - 00 - 160"},
            {"control change", 176, 7, 100, "07 - 100 - 176"},
            {"program change (two bytes)", 192, 5, 0, "05 - 00 - 192"},
            {"channel pressure (two bytes)", 208, 42, 0, "42 - 00 - 208"},
            {"pitch bend", 224, 0, 64, "00 - 64 - 224"},
            {"system exclusive", 240, 0, 0, "00 - 00 - 240"},
            {"song select (two bytes)", 243, 3, 0, "03 - 00 - 243"},
            {"tune request (one byte)", 246, 0, 0, "00 - 00 - 246"},
            {"start (one byte)", 250, 0, 0, "00 - 00 - 250"},
            {"reset, stray data bytes", 255, 255, 255, "255 - 255 - 255"},
            {"all zero", 0, 0, 0, "00 - 00 - 00"},
            {"data byte as status", 127, 60, 100, "60 - 100 - 127"},
        };
        for (const auto& other : others) {
            QTest::newRow((QByteArray("idle ") + other.kind).constData())
                << false << other.status << other.first << other.second << other.line << "" << untouched << 0;
            // The same bytes during a run: no line in either box, the label left alone and the
            // count still 0.
            QTest::newRow((QByteArray("running ") + other.kind).constData())
                << true << other.status << other.first << other.second << "" << "" << untouched << 0;
        }
        // Idle, every kind of key is one raw line.
        QTest::newRow("idle note-off") << false << 128 << 5 << 0 << "05 - 00 - 128" << "" << untouched << 0;
        // 159 is the highest note-on status, here with data bytes above MIDI's limit of 127; they
        // are printed unchanged.
        QTest::newRow("idle note-on 255") << false << 159 << 255 << 255 << "255 - 255 - 159" << "" << untouched << 0;

        // Note names: flats, by pitch class.
        const char* names[] = {"C", "D flat", "D", "E flat", "E", "F", "G flat", "G", "A flat", "A", "B flat", "B"};
        for (int pitch = 0; pitch < 12; ++pitch) {
            // Takes the lowest notes (0 to 11), the middle (60 to 71) and the top (120 to 131), so
            // the name is shown to depend only on note % 12, even past MIDI's last note, 127.
            for (int octave : {0, 5, 10}) {
                const int note = octave * 12 + pitch;
                if (note > 255)
                    continue;
                QTest::newRow(qPrintable(QString("name of note %1").arg(note)))
                    << true << 144 << note << 100 << ""
                    << QString("%1 - 100 - 144 <-- Press").arg(note, 2, 10, QChar('0'))
                    << QString("You pressed a ") + names[pitch] << 1;
            }
        }
        // The largest value a byte can hold: 255 is 21 * 12 + 3, and names[3] is E flat.
        QTest::newRow("name of note 255") << true << 144 << 255 << 1 << "" << "255 - 01 - 144 <-- Press"
                                          << "You pressed a E flat" << 1;
    }

    void logMessage()
    {
        QFETCH(bool, running);
        QFETCH(int, status);
        QFETCH(int, first);
        QFETCH(int, second);
        QFETCH(QString, boxA);
        QFETCH(QString, boxB);
        QFETCH(QString, pressed);
        QFETCH(int, keyCount);

        TestWindow window = MakeWindow({"Keys"});
        if (running) {
            window->bStartClick();
            // Puts a known text in the label, so that a cleared label and an untouched one can be
            // told apart; after a plain start both might be empty.
            Find<TCoolLabel>(*window, "lPress")->SetCaption("before");
        }
        // Must be read after the start and the "before" text but ahead of the event, since it is
        // what an untouched label is compared with.
        const QString pressBefore = Caption(*window, "lPress");
        window->LogMessage(Event(static_cast<std::uint8_t>(status), static_cast<std::uint8_t>(first),
                                 static_cast<std::uint8_t>(second)));
        // An empty column means a box with no lines at all, not a box with one empty line, hence
        // the two kinds of list.
        QCOMPARE(BoxLines(*window, "memo1"), boxA.isEmpty() ? QStringList{} : QStringList{boxA});
        QCOMPARE(BoxLines(*window, "memo2"), boxB.isEmpty() ? QStringList{} : QStringList{boxB});
        QCOMPARE(Caption(*window, "lPress"), pressed == "-" ? pressBefore : pressed);
        QCOMPARE(window->KeyCount(), keyCount);
        // Holds for uncounted events too: the label has to read "0" in those rows, idle or
        // running.
        QCOMPARE(Caption(*window, "lDebug"), QString::number(keyCount));
    }

    void formatIsTwoDigitsAtLeast_data()
    {
        QTest::addColumn<int>("value");
        QTest::addColumn<QString>("text");
        QTest::newRow("0") << 0 << "00";
        QTest::newRow("5") << 5 << "05";
        QTest::newRow("60") << 60 << "60";
        QTest::newRow("144") << 144 << "144";
        QTest::newRow("255") << 255 << "255";
        // The sign doesn't count as one of the two digits: -1 gives "-01", not "-1".
        QTest::newRow("-1") << -1 << "-01";
    }

    void formatIsTwoDigitsAtLeast()
    {
        QFETCH(int, value);
        QFETCH(QString, text);
        QCOMPARE(QString::fromStdString(FormatEventNumber(value)), text);
    }

    // The count isn't held at zero. The press came while idle, so the run starts from 0 and the
    // release takes it to -1; the velocity-0 note-on is a second release and takes it to -2.
    void counterGoesNegativeForAKeyHeldBeforeStart()
    {
        TestWindow window = MakeWindow({"Keys"});
        window->LogMessage(Event(144, 60, 100));  // pressed while idle: not counted
        window->bStartClick();
        window->LogMessage(Event(128, 60, 0));
        QCOMPARE(Caption(*window, "lDebug"), QString("-1"));
        window->LogMessage(Event(144, 60, 0));
        QCOMPARE(Caption(*window, "lDebug"), QString("-2"));
        // Releases without a counted press are still written to box B, one line each.
        QCOMPARE(BoxLines(*window, "memo2").size(), 2);
    }
};

// Supplies main, with the application object that widgets need, and runs the slots. The moc output
// is included after it because a Q_OBJECT class defined in a .cpp file has no header for moc's
// code to include.
QTEST_MAIN(CheckRunTest)
#include "check_run_test.moc"
