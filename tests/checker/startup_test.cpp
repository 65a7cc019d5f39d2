// Start-up, the device list and the delivery of events, on a scripted driver;
// and the mended faults: devices of the same name, a device that goes away
// (a refused system-exclusive buffer: input_faults_test.cpp).
#include "window_fixture.h"

#include "note_names.h"

#include <QComboBox>
#include <QListView>

namespace {

QComboBox* List(TfMain& window)
{
    return Find<QComboBox>(window, "cmbInput");
}

QStringList Items(TfMain& window)
{
    QStringList items;
    for (int i = 0; i < List(window)->count(); ++i)
        items.append(List(window)->itemText(i));
    return items;
}

QStringList Switch(int device)
{
    return {"midiInStop", "midiInReset", "midiInClose", QString("midiInOpen %1 0x30000").arg(device), "midiInStart"};
}

// A driver that notes the window's cursor while the device list is read.
class CursorWatchingDriver : public FakeMidiInDriver {
public:
    using FakeMidiInDriver::FakeMidiInDriver;
    QList<Qt::CursorShape> shapes;

    MMRESULT midiInGetDevCaps(UINT_PTR deviceId, MidiInCaps& caps) override
    {
        for (QWidget* top : QApplication::topLevelWidgets())
            if (auto* window = qobject_cast<TfMain*>(top))
                shapes.append(window->cursor().shape());
        return FakeMidiInDriver::midiInGetDevCaps(deviceId, caps);
    }
};

}  // namespace

class StartupTest : public QObject {
    Q_OBJECT

private slots:
    void startUp_data()
    {
        QTest::addColumn<QStringList>("names");
        QTest::newRow("no device") << QStringList{};
        QTest::newRow("one device") << QStringList{"USB Keys"};
        QTest::newRow("three devices") << QStringList{"USB Keys", "Port 2", "Synth In"};
    }

    void startUp()
    {
        QFETCH(QStringList, names);
        BoxCatcher boxes;
        std::vector<std::string> devices;
        for (const QString& name : names)
            devices.push_back(name.toStdString());
        TestWindow window = MakeWindow(devices);

        QCOMPARE(Items(*window), names);
        QCOMPARE(List(*window)->currentIndex(), names.isEmpty() ? -1 : 0);
        QCOMPARE(window->FirstOpen(), names.isEmpty());
        if (names.isEmpty()) {
            QCOMPARE(DeviceCalls(*window.fake), QStringList{});
        } else {
            QCOMPARE(DeviceCalls(*window.fake), QStringList({"midiInOpen 0 0x30000", "midiInStart"}));
            QVERIFY(window.fake->IsStarted());
            QCOMPARE(window.fake->QueuedHeaders(), std::size_t{16});
            QCOMPARE(window->MidiInput.SysexBufferSize(), 4096);
        }
        QCOMPARE(window->cursor().shape(), Qt::ArrowCursor);

        // The window works: a run, its count-down and Reset.
        window->show();
        window->bStartClick();
        window->ThreadedTimerTimer();
        QCOMPARE(Caption(*window, "lCountDown"), QString("29"));
        window->bResetClick();
        QCOMPARE(Caption(*window, "lCountDown"), QString("30"));
        QCoreApplication::processEvents();
        QCOMPARE(boxes.Texts(), QStringList{});
    }

    void keyBeforeStartIsLoggedInBoxA()
    {
        TestWindow window = MakeWindow({"USB Keys"});
        // Delivered before the event loop has run once: they wait in the ring.
        QVERIFY(window.fake->SendShort(Packed(144, 60, 100)));
        QVERIFY(window.fake->SendShort(Packed(128, 60, 64)));
        QVERIFY(window.fake->SendSysex({0xF0, 0x7E, 0x7F, 0x06, 0x01, 0xF7}));
        QCOMPARE(BoxLines(*window, "memo1"), QStringList{});
        Pump(*window);
        QCOMPARE(BoxLines(*window, "memo1"), QStringList({"60 - 100 - 144", "60 - 64 - 128", "00 - 00 - 240"}));
        QCOMPARE(window->MidiInput.PendingCount(), 0);
        // The buffer went back to the driver.
        QCOMPARE(window.fake->QueuedHeaders(), std::size_t{16});
    }

    void hourglassWhileTheListIsRead()
    {
        for (bool failing : {false, true}) {
            auto driver = std::make_unique<CursorWatchingDriver>(Devices({"A", "B"}));
            CursorWatchingDriver* watcher = driver.get();
            if (failing)
                watcher->FailCall("midiInGetDevCaps", MMSYSERR_NODRIVER, 2);
            TfMain window(std::move(driver));
            // The first reading is the component's own, before the window is built.
            QVERIFY(watcher->shapes.size() >= 2);
            for (int i = 1; i < watcher->shapes.size(); ++i)
                QCOMPARE(watcher->shapes[i], Qt::WaitCursor);
            QCOMPARE(window.cursor().shape(), Qt::ArrowCursor);
        }
    }

    void devCapsFailureDuringTheScan()
    {
        BoxCatcher boxes;
        // The component reads device 0 when it is built; the scan then reads 0
        // and fails on 1.
        TestWindow window = MakeWindow({"USB Keys", "Port 2", "Synth In"}, [](FakeMidiInDriver& fake) {
            fake.FailCall("midiInGetDevCaps", MMSYSERR_NODRIVER, 2);
        });
        QCOMPARE(Items(*window), QStringList{"USB Keys"});
        QCOMPARE(List(*window)->currentIndex(), -1);
        QCOMPARE(window.fake->CallCount("midiInOpen"), std::size_t{0});
        QVERIFY(window->FirstOpen());
        QCoreApplication::processEvents();
        QCOMPARE(boxes.Texts(), QStringList{});
        // Idle all the same.
        QVERIFY(Find<QWidget>(*window, "bStart")->isEnabled());
        QCOMPARE(window->windowTitle(), QString("Keytrace - v1.0.3"));
    }

    void pickingAnotherDeviceWithTheMouse()
    {
        BoxCatcher boxes;
        TestWindow window = MakeWindow({"USB Keys", "Port 2", "Synth In"});
        window->show();
        QVERIFY(QTest::qWaitForWindowExposed(window.window.get()));
        window.fake->ClearCalls();

        QComboBox* list = List(*window);
        list->showPopup();
        QAbstractItemView* view = list->view();
        QVERIFY(QTest::qWaitForWindowExposed(view->window()));
        const QRect row = view->visualRect(list->model()->index(2, 0));
        QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, row.center());
        QTRY_COMPARE(list->currentIndex(), 2);
        QCOMPARE(DeviceCalls(*window.fake), Switch(2));
        QVERIFY(window.fake->IsStarted());
        QVERIFY(window.fake->SendShort(Packed(144, 61, 1)));
        Pump(*window);
        QCOMPARE(BoxLines(*window, "memo1"), QStringList{"61 - 01 - 144"});
        QCOMPARE(boxes.Texts(), QStringList{});
    }

    void arrowKeysReopenAtEveryStep()
    {
        TestWindow window = MakeWindow({"USB Keys", "Port 2", "Synth In"});
        window->show();
        QComboBox* list = List(*window);
        list->setFocus();
        window.fake->ClearCalls();
        QStringList expected;
        for (auto [key, device] : {std::pair{Qt::Key_Down, 1}, {Qt::Key_Down, 2}, {Qt::Key_Up, 1}, {Qt::Key_Up, 0}}) {
            QTest::keyClick(list, key);
            QCOMPARE(list->currentIndex(), device);
            expected += Switch(device);
            QCOMPARE(DeviceCalls(*window.fake), expected);
        }
        // A selection made by code is no pick.
        list->setCurrentIndex(2);
        QCOMPARE(DeviceCalls(*window.fake), expected);
    }

    void deviceThatCannotBeOpenedIsSilent()
    {
        BoxCatcher boxes;
        TestWindow window = MakeWindow({"USB Keys", "Busy Port", "Synth In"},
                                       [](FakeMidiInDriver& fake) { fake.HoldDevice(1); });
        QComboBox* list = List(*window);
        QTest::keyClick(list, Qt::Key_Down);
        QCOMPARE(window->MidiInput.State(), isClosed);
        QVERIFY(!window.fake->IsOpen());
        QVERIFY(!window.fake->SendShort(Packed(144, 60, 1)));
        QCoreApplication::processEvents();
        QCOMPARE(boxes.Texts(), QStringList{});
        // The next pick opens as usual: Stop and Close of the closed component do nothing.
        window.fake->ClearCalls();
        QTest::keyClick(list, Qt::Key_Down);
        QCOMPARE(DeviceCalls(*window.fake), QStringList({"midiInOpen 2 0x30000", "midiInStart"}));
        QCOMPARE(boxes.Texts(), QStringList{});
    }

    void firstOpenAfterAnEarlyFailure()
    {
        BoxCatcher boxes;
        TestWindow window = MakeWindow({"USB Keys", "Port 2"}, [](FakeMidiInDriver& fake) {
            fake.FailCall("midiInStart", MMSYSERR_NOTENABLED, 0, 1);
        });
        QVERIFY(window->FirstOpen());
        QCOMPARE(boxes.Texts(), QStringList{});
        QVERIFY(window.fake->IsOpen());
        window.fake->ClearCalls();
        // The first-time path again: the device its failed Start left open is
        // closed first, and the picked one opens and starts.
        QTest::keyClick(List(*window), Qt::Key_Down);
        QCoreApplication::processEvents();
        QCOMPARE(boxes.Texts(), QStringList{});
        QCOMPARE(DeviceCalls(*window.fake),
                 QStringList({"midiInReset", "midiInClose", "midiInOpen 1 0x30000", "midiInStart"}));
        QVERIFY(window.fake->IsStarted());
        QVERIFY(!window->FirstOpen());
        QVERIFY(window.fake->SendShort(Packed(144, 60, 100)));
        Pump(*window);
        QCOMPARE(BoxLines(*window, "memo1"), QStringList{"60 - 100 - 144"});
    }

    void listedDeviceOpensAfterAnEarlierOneWentAway()
    {
        BoxCatcher boxes;
        TestWindow window = MakeWindow({"A", "B", "C"});
        window.fake->SetDevices(Devices({"B", "C"}));
        window.fake->ClearCalls();
        // Item 2 is past the driver's count now: the item's name decides.
        List(*window)->setCurrentIndex(1);
        QTest::keyClick(List(*window), Qt::Key_Down);
        QCoreApplication::processEvents();
        QCOMPARE(boxes.Texts(), QStringList{});
        QCOMPARE(DeviceCalls(*window.fake), Switch(1));
        QCOMPARE(window->MidiInput.ProductName(), std::string("C"));
        // And again: every later pick of it opens it too.
        QTest::keyClick(List(*window), Qt::Key_Up);
        QTest::keyClick(List(*window), Qt::Key_Down);
        QCOMPARE(boxes.Texts(), QStringList{});
        QCOMPARE(window->MidiInput.ProductName(), std::string("C"));
        QVERIFY(window.fake->IsStarted());
    }

    void deviceGoneAtOpenShowsNotInstalledAndOpensNothing()
    {
        BoxCatcher boxes;
        TestWindow window = MakeWindow({"USB Keys", "Port 2"});
        window.fake->FailCall("midiInOpen", MIDIERR_NODEVICE, 0, 1);
        window.fake->ClearCalls();
        QTest::keyClick(List(*window), Qt::Key_Down);
        QCoreApplication::processEvents();
        QCOMPARE(boxes.Texts(), QStringList{"MIDI Input Device Port 2 not installed "});
        QCOMPARE(DeviceCalls(*window.fake),
                 QStringList({"midiInStop", "midiInReset", "midiInClose", "midiInOpen 1 0x30000"}));
        QCOMPARE(window->MidiInput.State(), isClosed);
        QVERIFY(!window.fake->IsOpen());
    }

    void dropDownReadsTheListAgain()
    {
        BoxCatcher boxes;
        TestWindow window = MakeWindow({"USB Keys", "Port 2"});
        window->show();
        QVERIFY(QTest::qWaitForWindowExposed(window.window.get()));
        QComboBox* list = List(*window);
        QTest::keyClick(list, Qt::Key_Down);
        window.fake->ClearCalls();

        // A keyboard plugged in after start-up, listed before the open device.
        window.fake->SetDevices(Devices({"New Keys", "USB Keys", "Port 2"}));
        list->showPopup();
        QCOMPARE(Items(*window), QStringList({"New Keys", "USB Keys", "Port 2"}));
        QCOMPARE(list->currentIndex(), 2);
        QCOMPARE(DeviceCalls(*window.fake), QStringList{});
        list->hidePopup();
        QTest::keyClick(list, Qt::Key_Home);
        QCOMPARE(DeviceCalls(*window.fake), Switch(0));
        QCOMPARE(window->MidiInput.ProductName(), std::string("New Keys"));

        // The open device gone: nothing is selected, and the device stays as it is.
        window.fake->ClearCalls();
        window.fake->SetDevices(Devices({"USB Keys"}));
        list->showPopup();
        QCOMPARE(Items(*window), QStringList{"USB Keys"});
        QCOMPARE(list->currentIndex(), -1);
        list->hidePopup();
        QCOMPARE(DeviceCalls(*window.fake), QStringList{});
        QCoreApplication::processEvents();
        QCOMPARE(boxes.Texts(), QStringList{});
    }

    void itemOfADuplicateNameOpensItsOwnDevice()
    {
        TestWindow window = MakeWindow({"USB MIDI", "USB MIDI", "Other"});
        QCOMPARE(Items(*window), QStringList({"USB MIDI", "USB MIDI", "Other"}));
        window.fake->ClearCalls();
        QTest::keyClick(List(*window), Qt::Key_Down);
        QCOMPARE(DeviceCalls(*window.fake), Switch(1));
        QCOMPARE(window->MidiInput.DeviceID(), 1);
        QTest::keyClick(List(*window), Qt::Key_Up);
        QCOMPARE(DeviceCalls(*window.fake), Switch(1) + Switch(0));
    }

    // Two devices of one name, the second open: the drop-down marks the
    // second, so that a Down opens the next device, not the open one again.
    void dropDownKeepsTheOpenDuplicateMarked()
    {
        BoxCatcher boxes;
        TestWindow window = MakeWindow({"USB MIDI", "USB MIDI", "Other"});
        window->show();
        QVERIFY(QTest::qWaitForWindowExposed(window.window.get()));
        QComboBox* list = List(*window);
        QTest::keyClick(list, Qt::Key_Down);
        QCOMPARE(window->MidiInput.DeviceID(), 1);
        window.fake->ClearCalls();
        list->showPopup();
        QCOMPARE(list->currentIndex(), 1);
        list->hidePopup();
        QTest::keyClick(list, Qt::Key_Down);
        QCOMPARE(DeviceCalls(*window.fake), Switch(2));
        QCOMPARE(window->MidiInput.ProductName(), std::string("Other"));
        QCOMPARE(boxes.Texts(), QStringList{});
    }

    void itemOpensTheDeviceItNamesAfterOneWentAway()
    {
        BoxCatcher boxes;
        TestWindow window = MakeWindow({"USB Keys", "Port 2", "Synth In"});
        QComboBox* list = List(*window);
        QTest::keyClick(list, Qt::Key_Down);
        // "USB Keys" is unplugged: the driver's numbers move up, the list stays.
        window.fake->SetDevices(Devices({"Port 2", "Synth In"}));
        window.fake->ClearCalls();
        QTest::keyClick(list, Qt::Key_Up);
        QCOMPARE(boxes.Texts(), QStringList{"MIDI Input Device USB Keys not installed "});
        QCOMPARE(DeviceCalls(*window.fake), QStringList({"midiInStop", "midiInReset", "midiInClose"}));
        window.fake->ClearCalls();
        QTest::keyClick(list, Qt::Key_Down);
        QCOMPARE(DeviceCalls(*window.fake), QStringList({"midiInOpen 0 0x30000", "midiInStart"}));
        QCOMPARE(window->MidiInput.ProductName(), std::string("Port 2"));
    }

    // A burst larger than the ring: what found no room is said in one line of
    // the window's own, exactly where it went missing, in the box that is
    // receiving; it is no key press or release.
    void burstBeyondTheRingIsSaidWhereItWasLost_data()
    {
        QTest::addColumn<bool>("running");
        QTest::newRow("idle, BOX A") << false;
        QTest::newRow("check, BOX B") << true;
    }
    void burstBeyondTheRingIsSaidWhereItWasLost()
    {
        QFETCH(bool, running);
        BoxCatcher boxes;
        TestWindow window = MakeWindow({"USB Keys"});
        if (running)
            window->bStartClick();
        const char* box = running ? "memo2" : "memo1";
        const QString suffix = running ? " <-- Press" : "";
        std::vector<DWORD> burst;
        QStringList expected;
        for (int i = 0; i < 2000; ++i) {
            const int note = i % 128;
            const int velocity = i / 128 + 1;
            burst.push_back(Packed(144, note, velocity));
            if (i < 1024)
                expected.append(QString::fromStdString(EventLine(note, velocity, 144)) + suffix);
        }
        expected.append("-- 976 messages lost by this computer --");
        QVERIFY(window.fake->SendShorts(burst));
        Pump(*window);
        QCOMPARE(BoxLines(*window, box), expected);
        QCOMPARE(boxes.Texts(), QStringList{});
        if (running)
            QCOMPARE(window->KeyCount(), 1024);
        // Nothing is stuck, and the line stays where the loss was: the next
        // event comes after it.
        window.fake->SendShort(Packed(128, 1, 2));
        Pump(*window);
        expected.append(running ? "01 - 02 - 128 <-- Release" : "01 - 02 - 128");
        QCOMPARE(BoxLines(*window, box), expected);
        if (running)
            QCOMPARE(window->KeyCount(), 1023);
        QCOMPARE(BoxLines(*window, running ? "memo1" : "memo2"), QStringList{});
    }

    void vanishedDeviceStillLetsTheUserMoveOn()
    {
        BoxCatcher boxes;
        TestWindow window = MakeWindow({"USB Keys", "Port 2"});
        FakeMidiInDriver& fake = *window.fake;
        fake.FailCall("midiInStop", MIDIERR_NODEVICE, 0, 0);
        fake.ClearCalls();
        QTest::keyClick(List(*window), Qt::Key_Down);
        QCOMPARE(boxes.Texts(), QStringList{"The MIDI device has gone away."});
        QCOMPARE(DeviceCalls(fake), Switch(1));
        QVERIFY(fake.IsStarted());
        fake.SendShort(Packed(144, 60, 100));
        Pump(*window);
        QCOMPARE(BoxLines(*window, "memo1"), QStringList{"60 - 100 - 144"});
    }

    void vanishedDeviceThatRefusesEverything()
    {
        BoxCatcher boxes;
        TestWindow window = MakeWindow({"USB Keys", "Port 2"});
        FakeMidiInDriver& fake = *window.fake;
        for (const char* call : {"midiInStop", "midiInReset", "midiInClose"})
            fake.FailCall(call, MIDIERR_NODEVICE, 0, 0);
        fake.SetDevices({});
        QTest::keyClick(List(*window), Qt::Key_Down);
        QTest::keyClick(List(*window), Qt::Key_Up);
        // The first pick reports the vanished device; the second finds that the
        // device it names is no longer there.
        QCOMPARE(boxes.Texts(),
                 QStringList({"The MIDI device has gone away.", "MIDI Input Device USB Keys not installed "}));
        // No input any more, but the window works.
        window->bStartClick();
        for (int tick = 0; tick < 30; ++tick)
            window->ThreadedTimerTimer();
        QVERIFY(!window->Started());
        QVERIFY(Find<QWidget>(*window, "bStart")->isEnabled());
        // The device comes back before the window closes, so that nothing of
        // it has to be kept when the window goes.
        fake.ClearFailures();
    }
};

QTEST_MAIN(StartupTest)
#include "startup_test.moc"
