// Faults on the input path, as the window meets them: a system-exclusive
// buffer the driver refuses to take back, and a device that was unplugged and
// refuses to be closed.
#include "window_fixture.h"

#include "../midi/unplugging_fake.h"

#include <QComboBox>

namespace {

QComboBox* List(TfMain& window)
{
    return Find<QComboBox>(window, "cmbInput");
}

}  // namespace

class InputFaultsTest : public QObject {
    Q_OBJECT

private slots:
    // The block whose buffer the driver refuses is logged, and the refusal
    // reported once; everything after it is still logged, while the refusals
    // go on and after they stop.
    void refusedSysexBufferIsReportedOnceAndInputGoesOn()
    {
        BoxCatcher boxes;
        TestWindow window = MakeWindow({"USB Keys"});
        FakeMidiInDriver& fake = *window.fake;
        fake.FailCall("midiInAddBuffer", MIDIERR_NOTREADY, 0, 0);
        // While the box is open, more arrives and its own event loop serves it:
        // the same failure again, and no second box.
        boxes.whileOpen = [&] {
            fake.SendSysex({0xF0, 0x02, 0xF7});
            fake.SendShort(Packed(144, 60, 100));
            Pump(*window);
        };
        QCOMPARE(fake.SendSysex({0xF0, 0x01, 0xF7}), std::size_t{1});
        Pump(*window);
        QCOMPARE(boxes.boxes.size(), 1);
        QCOMPARE(boxes.boxes[0].text, QString("The MIDI port is busy and not ready."));
        QCOMPARE(boxes.boxes[0].title, QString("Keytrace"));
        QCOMPARE(boxes.boxes[0].icon, QMessageBox::Critical);
        QCOMPARE(BoxLines(*window, "memo1"), QStringList({"00 - 00 - 240", "00 - 00 - 240", "60 - 100 - 144"}));
        QCOMPARE(window->MidiInput.PendingCount(), 0);

        // Still refusing: quiet, and what follows is logged.
        boxes.whileOpen = nullptr;
        fake.SendSysex({0xF0, 0x03, 0xF7});
        fake.SendShort(Packed(128, 60, 0));
        Pump(*window);
        QCOMPARE(boxes.boxes.size(), 1);
        QCOMPARE(BoxLines(*window, "memo1"), QStringList({"00 - 00 - 240", "00 - 00 - 240", "60 - 100 - 144",
                                                          "00 - 00 - 240", "60 - 00 - 128"}));

        // The driver takes buffers again: system-exclusive blocks are logged.
        fake.ClearFailures();
        fake.SendSysex({0xF0, 0x04, 0xF7});
        fake.SendShort(Packed(144, 62, 90));
        Pump(*window);
        QCOMPARE(BoxLines(*window, "memo1"),
                 QStringList({"00 - 00 - 240", "00 - 00 - 240", "60 - 100 - 144", "00 - 00 - 240", "60 - 00 - 128",
                              "00 - 00 - 240", "62 - 90 - 144"}));
        QCOMPARE(boxes.boxes.size(), 1);

        // After a success, a new refusal is reported again.
        fake.FailCall("midiInPrepareHeader", MMSYSERR_NOMEM, 0, 1);
        fake.SendSysex({0xF0, 0x05, 0xF7});
        Pump(*window);
        QCOMPARE(boxes.Texts(),
                 QStringList({"The MIDI port is busy and not ready.", "The MIDI driver ran out of memory."}));
        QCOMPARE(BoxLines(*window, "memo1").size(), 8);
        QCOMPARE(BoxLines(*window, "memo1").last(), QString("00 - 00 - 240"));
        window->bStartClick();
        fake.SendShort(Packed(144, 60, 1));
        Pump(*window);
        QCOMPARE(BoxLines(*window, "memo2"), QStringList{"60 - 01 - 144 <-- Press"});
    }

    // The open device is unplugged: Stop and Close are refused and reported,
    // and the picked device opens all the same; so does every later pick.
    void unpluggedDeviceDoesNotKeepThePickedOneFromOpening()
    {
        BoxCatcher boxes;
        auto driver = std::make_unique<UnpluggingFake>(Devices({"USB Keys", "Port 2"}));
        UnpluggingFake& fake = *driver;
        auto window = std::make_unique<TfMain>(std::move(driver));
        QVERIFY(fake.IsStarted());
        fake.unplug(window->MidiInput.DeviceHandle());
        fake.ClearCalls();

        QTest::keyClick(List(*window), Qt::Key_Down);
        QCOMPARE(boxes.Texts(), QStringList{"No MIDI driver is installed for this device."});
        QVERIFY(DeviceCalls(fake).contains("midiInOpen 1 0x30000"));
        QCOMPARE(DeviceCalls(fake).last(), QString("midiInStart"));
        QVERIFY(fake.IsStarted());
        QCOMPARE(window->MidiInput.ProductName(), std::string("Port 2"));
        fake.SendShort(Packed(144, 60, 100));
        Pump(*window);
        QCOMPARE(BoxLines(*window, "memo1"), QStringList{"60 - 100 - 144"});

        // Back to the first item: the device there opens as usual, silently.
        fake.ClearCalls();
        QTest::keyClick(List(*window), Qt::Key_Up);
        QCOMPARE(boxes.Texts(), QStringList{"No MIDI driver is installed for this device."});
        QCOMPARE(DeviceCalls(fake),
                 QStringList({"midiInStop", "midiInReset", "midiInClose", "midiInOpen 0 0x30000", "midiInStart"}));
        fake.SendShort(Packed(128, 60, 0));
        Pump(*window);
        QCOMPARE(BoxLines(*window, "memo1"), QStringList({"60 - 100 - 144", "60 - 00 - 128"}));
    }
};

QTEST_MAIN(InputFaultsTest)
#include "input_faults_test.moc"
