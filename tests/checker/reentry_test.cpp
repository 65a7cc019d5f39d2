// The window on the service driver over a service whose list, open and start
// run the caller's event loop, as CoreMIDI's run loop runs under RtMidi: Qt's
// notifier fires inside the driver's own calls, the window takes there what
// the open device delivered, and the system-exclusive buffer goes back to the
// driver from inside that call.
#include "window_fixture.h"

#include "cool/cool_combo_box.h"
#include "platform/service_driver.h"
#include "scripted_service.h"

#include <QComboBox>

class ReentryTest : public QObject {
    Q_OBJECT

private slots:
    void listPickAndStartServeTheWindowInsideTheDriversCalls()
    {
        BoxCatcher boxes;
        ServiceLog log;
        auto owned = std::make_unique<ScriptedService>(log);
        ScriptedService& service = *owned;
        service.delivering = true;
        service.ports = {Port(PortSource::RtMidi, "core/0/Keys", "Keys"), Port(PortSource::RtMidi, "core/0/Pads", "Pads")};
        std::vector<ServiceEntry> services;
        services.push_back({PortSource::RtMidi, std::move(owned)});
        TfMain window(std::make_unique<ServiceDriver>(std::move(services), &ListInServiceOrder));
        QCOMPARE(window.MidiInput.State(), isOpen);
        Pump(window);

        int note = 60;
        int loops = 0;
        service.runLoop = [&] {
            ++loops;
            // Only an open device delivers; the one being opened is not yet.
            if (window.MidiInput.State() == isOpen) {
                auto& open = static_cast<DeliveringInput&>(*service.lastOpened);
                QVERIFY(open.Send({0xF0, 0x7E, 0xF7}));
                QVERIFY(open.Send({0x90, static_cast<unsigned char>(note++), 0x64}));
            }
            QCoreApplication::processEvents();
        };
        // The list is read again when it drops down: Keys delivers meanwhile.
        emit Find<TCoolComboBox>(window, "cmbInput")->PopupAboutToShow();
        // Picking Pads opens it and starts it: it delivers inside the start.
        QTest::keyClick(Find<QComboBox>(window, "cmbInput"), Qt::Key_Down);
        service.runLoop = nullptr;
        Pump(window);

        QCOMPARE(loops, 3);  // the list, the open and the start
        QCOMPARE(BoxLines(window, "memo1"),
                 QStringList({"00 - 00 - 240", "60 - 100 - 144", "00 - 00 - 240", "61 - 100 - 144"}));
        QCOMPARE(static_cast<DeliveringInput&>(*service.lastOpened).Queued(), std::size_t{16});
        QCOMPARE(window.MidiInput.DeviceID(), 1);
        QCOMPARE(boxes.Texts(), QStringList{});
    }
};

QTEST_MAIN(ReentryTest)
#include "reentry_test.moc"
