// Messages lost on the way to the window: the lines it writes for them, where
// they stand and in which box, and what they never count as.
#include "window_fixture.h"

#include <QComboBox>

class LostMessagesTest : public QObject {
    Q_OBJECT

private slots:
    // A driver's own losses, with a number and without one, and input it
    // missed with nothing known of it (alone, and beside a number), each
    // between the lines it fell between; in BOX B during a check, never a key.
    void driverReportedLossesStandWhereTheyHappened_data()
    {
        QTest::addColumn<bool>("running");
        QTest::newRow("idle, BOX A") << false;
        QTest::newRow("check, BOX B") << true;
    }
    void driverReportedLossesStandWhereTheyHappened()
    {
        QFETCH(bool, running);
        BoxCatcher boxes;
        TestWindow window = MakeWindow({"USB Keys"});
        if (running)
            window->bStartClick();
        FakeMidiInDriver& fake = *window.fake;
        QVERIFY(fake.SendShort(Packed(144, 60, 100)));
        QVERIFY(fake.SendRaw(MIM_KEYTRACE_INPUTLOST, 5, 0));
        QVERIFY(fake.SendRaw(MIM_KEYTRACE_INPUTLOST, 2, 0));  // the same gap: one line
        QVERIFY(fake.SendShort(Packed(128, 60, 0)));
        QVERIFY(fake.SendRaw(MIM_KEYTRACE_INPUTLOST, 0, 0));
        QVERIFY(fake.SendShort(Packed(144, 62, 90)));
        QVERIFY(fake.SendRaw(MIM_KEYTRACE_INPUTMISSED, 0, 0));
        QVERIFY(fake.SendShort(Packed(128, 62, 0)));
        QVERIFY(fake.SendRaw(MIM_KEYTRACE_INPUTMISSED, 0, 0));
        QVERIFY(fake.SendRaw(MIM_KEYTRACE_INPUTLOST, 16, 0));
        QVERIFY(fake.SendShort(Packed(144, 64, 80)));
        Pump(*window);
        const QString suffixOn = running ? " <-- Press" : "";
        const QString suffixOff = running ? " <-- Release" : "";
        QCOMPARE(BoxLines(*window, running ? "memo2" : "memo1"),
                 QStringList({"60 - 100 - 144" + suffixOn, "-- 7 messages lost by this computer --",
                              "60 - 00 - 128" + suffixOff, "-- messages lost by this computer --",
                              "62 - 90 - 144" + suffixOn, "-- messages may have been lost by this computer --",
                              "62 - 00 - 128" + suffixOff, "-- at least 16 messages lost by this computer --",
                              "64 - 80 - 144" + suffixOn}));
        QCOMPARE(BoxLines(*window, running ? "memo1" : "memo2"), QStringList{});
        if (running) {
            QCOMPARE(window->KeyCount(), 1);
            QCOMPARE(Caption(*window, "lDebug"), QString("1"));
        }
        QCOMPARE(boxes.Texts(), QStringList{});
    }

    // A loss after the last message of a phrase has no later entry to stand
    // before: it is said all the same.
    void lossAtTheEndIsSaid()
    {
        TestWindow window = MakeWindow({"USB Keys"});
        QVERIFY(window.fake->SendShort(Packed(144, 60, 100)));
        QVERIFY(window.fake->SendRaw(MIM_KEYTRACE_INPUTLOST, 3, 0));
        Pump(*window);
        QCOMPARE(BoxLines(*window, "memo1"),
                 QStringList({"60 - 100 - 144", "-- 3 messages lost by this computer --"}));
        QCOMPARE(window->MidiInput.PendingCount(), 0);
    }

    // System-exclusive bytes the driver had no buffer for are said in bytes,
    // one line for the bytes of one gap.
    void sysexBytesWithoutABufferAreSaidInBytes()
    {
        TestWindow window = MakeWindow({"USB Keys"});
        FakeMidiInDriver& fake = *window.fake;
        QVERIFY(fake.SendShort(Packed(144, 60, 100)));
        QVERIFY(fake.SendRaw(MIM_KEYTRACE_SYSEXLOST, 4, 0));
        QVERIFY(fake.SendRaw(MIM_KEYTRACE_SYSEXLOST, 1, 0));
        QVERIFY(fake.SendShort(Packed(128, 60, 0)));
        Pump(*window);
        QCOMPARE(BoxLines(*window, "memo1"),
                 QStringList({"60 - 100 - 144", "-- 5 system-exclusive bytes lost by this computer --",
                              "60 - 00 - 128"}));
    }

    // A device that goes away is said once per opening, however often its
    // driver says so; opened again, it may go away again.
    void deviceGoneIsSaidOncePerOpen()
    {
        TestWindow window = MakeWindow({"USB Keys", "Port 2"});
        FakeMidiInDriver& fake = *window.fake;
        const QString gone = "-- the device has gone away: nothing more will arrive from it --";
        QVERIFY(fake.SendShort(Packed(144, 60, 100)));
        QVERIFY(fake.SendRaw(MIM_KEYTRACE_DEVICEGONE, 0, 0));
        Pump(*window);
        QVERIFY(fake.SendShort(Packed(128, 60, 0)));
        QVERIFY(fake.SendRaw(MIM_KEYTRACE_DEVICEGONE, 0, 0));
        Pump(*window);
        QCOMPARE(BoxLines(*window, "memo1"), QStringList({"60 - 100 - 144", gone, "60 - 00 - 128"}));

        QComboBox* list = Find<QComboBox>(*window, "cmbInput");
        QTest::keyClick(list, Qt::Key_Down);
        QVERIFY(fake.SendRaw(MIM_KEYTRACE_DEVICEGONE, 0, 0));
        Pump(*window);
        QCOMPARE(BoxLines(*window, "memo1"), QStringList({"60 - 100 - 144", gone, "60 - 00 - 128", gone}));
    }

    // A buffer the driver won't take back is reported once per device
    // opening: another device that refuses is heard of again.
    void refusedBufferIsReportedAfreshAfterAnOpen()
    {
        BoxCatcher boxes;
        TestWindow window = MakeWindow({"USB Keys", "Port 2"});
        FakeMidiInDriver& fake = *window.fake;
        fake.FailCall("midiInAddBuffer", MIDIERR_NOTREADY, 0, 0);
        QCOMPARE(fake.SendSysex({0xF0, 0x01, 0xF7}), std::size_t{1});
        Pump(*window);
        QCOMPARE(boxes.Texts(), QStringList{"The MIDI port is busy and not ready."});

        QComboBox* list = Find<QComboBox>(*window, "cmbInput");
        fake.ClearFailures();
        QTest::keyClick(list, Qt::Key_Down);
        fake.FailCall("midiInAddBuffer", MIDIERR_NOTREADY, 0, 0);
        QCOMPARE(fake.SendSysex({0xF0, 0x02, 0xF7}), std::size_t{1});
        Pump(*window);
        QCOMPARE(boxes.Texts(),
                 QStringList({"The MIDI port is busy and not ready.", "The MIDI port is busy and not ready."}));
    }
};

QTEST_MAIN(LostMessagesTest)
#include "lost_messages_test.moc"
