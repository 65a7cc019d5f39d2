// Malformed and hostile input from the driver, through the callback, the ring,
// TakeEvent and LogMessage to the boxes: each case gives exactly its lines (or
// none), in both modes, and loses nothing that follows it.
#include "window_fixture.h"

#include <functional>
#include <memory>
#include <vector>

namespace {

// A scripted driver that lies about returned system-exclusive buffers: while
// recordedOverride is not 0, every buffer it returns claims that many bytes,
// whatever the buffer's length. It sits between the driver and the component's
// callback, so the headers it corrupts are the component's own.
class LyingDriver : public FakeMidiInDriver {
public:
    using FakeMidiInDriver::FakeMidiInDriver;

    // Written on the test's thread while no delivery runs; the fake's delivery
    // thread is started after it and joined before the next write.
    DWORD recordedOverride = 0;

    MMRESULT midiInOpen(HMIDIIN* handle, UINT deviceId, MidiInProc callback, DWORD_PTR instance,
                        DWORD flags) override
    {
        callback_ = callback;
        instance_ = instance;
        return FakeMidiInDriver::midiInOpen(handle, deviceId, &Intercept, reinterpret_cast<DWORD_PTR>(this),
                                            flags);
    }

private:
    static void CALLBACK Intercept(HMIDIIN handle, UINT message, DWORD_PTR self, DWORD_PTR param1,
                                   DWORD_PTR param2)
    {
        auto* driver = reinterpret_cast<LyingDriver*>(self);
        if ((message == MIM_LONGDATA || message == MIM_LONGERROR) && driver->recordedOverride != 0)
            reinterpret_cast<MIDIHDR*>(param1)->dwBytesRecorded = driver->recordedOverride;
        driver->callback_(handle, message, driver->instance_, param1, param2);
    }

    MidiInProc callback_ = nullptr;
    DWORD_PTR instance_ = 0;
};


struct Hostile {
    const char* name;
    std::function<void(LyingDriver&)> deliver;
    QStringList idle;     // BOX A while idle
    QStringList running;  // BOX B during a check run
    QList<int> sizes = {};          // bytes of each system-exclusive event, in order
    std::size_t buffersAfter = 16;  // system-exclusive buffers the device still has
};

// Notes the size of every system-exclusive event that reaches the window.
class SizeWatchingWindow : public TfMain {
public:
    using TfMain::TfMain;
    QList<int> sizes;

    void LogMessage(const TMyMidiEvent& event) override
    {
        if (event.StatusByte == 0xF0)
            sizes.push_back(event.SysexSize);
        TfMain::LogMessage(event);
    }
};

std::vector<std::uint8_t> Block(std::size_t size)
{
    std::vector<std::uint8_t> block(size, 0x55);
    if (size > 0) {
        block.front() = 0xF0;
        block.back() = 0xF7;
    }
    return block;
}

// Returns a short-message delivery.
std::function<void(LyingDriver&)> Short(DWORD packed)
{
    return [packed](LyingDriver& driver) { QVERIFY(driver.SendShort(packed, 3)); };
}

std::function<void(LyingDriver&)> Raw(UINT message, DWORD_PTR param1)
{
    return [message, param1](LyingDriver& driver) { QVERIFY(driver.SendRaw(message, param1, 3)); };
}

std::function<void(LyingDriver&)> Sysex(std::vector<std::uint8_t> bytes, std::size_t buffers,
                                        UINT message = MIM_LONGDATA, DWORD claimed = 0)
{
    return [bytes = std::move(bytes), buffers, message, claimed](LyingDriver& driver) {
        driver.recordedOverride = claimed;
        QCOMPARE(driver.SendSysex(bytes, 3, message), buffers);
        driver.recordedOverride = 0;
    };
}

QStringList Times(int count, const QString& line)
{
    QStringList lines;
    for (int i = 0; i < count; ++i)
        lines.append(line);
    return lines;
}

const std::vector<Hostile>& Cases()
{
    static const std::vector<Hostile> cases = {
        {"stray data byte", Short(0x3C), {"00 - 00 - 60"}, {}},
        {"program change, two bytes", Short(0x05C0), {"05 - 00 - 192"}, {}},
        {"two-byte message with a third byte left over", Short(0x7F05C0), {"05 - 127 - 192"}, {}},
        {"tune request, one byte", Short(0xF6), {"00 - 00 - 246"}, {}},
        {"undefined status F4", Short(0xF4), {"00 - 00 - 244"}, {}},
        {"undefined status F5 with data", Short(0x2211F5), {"17 - 34 - 245"}, {}},
        {"undefined status FD", Short(0xFD), {"00 - 00 - 253"}, {}},
        {"nothing at all packed", Short(0), {"00 - 00 - 00"}, {}},
        // Only the low three bytes are the message.
        {"note-on under a high byte", Short(0xFF643C90), {"60 - 100 - 144"}, {"60 - 100 - 144 <-- Press"}},
        {"bytes of 0xFF903C64", Short(0xFF903C64), {"60 - 144 - 100"}, {}},
        {"note-on with data bytes above 127", Short(0x00FF8090), {"128 - 255 - 144"}, {"128 - 255 - 144 <-- Press"}},
        {"note-off with a velocity above 127", Short(0x803C80), {"60 - 128 - 128"}, {"60 - 128 - 128 <-- Release"}},
        // The filter compares the whole parameter.
        {"active sensing", Short(0xFE), {}, {}},
        {"timing clock", Short(0xF8), {}, {}},
        {"active sensing with a data byte", Short(0x1FE), {"01 - 00 - 254"}, {}},
        {"timing clock under a high byte", Short(0xFF0000F8), {"00 - 00 - 248"}, {}},
        {"invalid short message (MIM_ERROR)", Raw(MIM_ERROR, 0x643C90), {}, {}},
        {"more data pending (MIM_MOREDATA)", Raw(MIM_MOREDATA, 0x643C90), {}, {}},
        {"unknown notification", Raw(0x3C7, 0x643C90), {}, {}},
        // Without a header the entry is a short one, and reads as nothing but zeros.
        {"system-exclusive notification without a header", Raw(MIM_LONGDATA, 0), {"00 - 00 - 00"}, {}},
        {"system-exclusive notification of 0xFE", Raw(MIM_LONGERROR, 0xFE), {}, {}},
        {"empty system-exclusive buffer", Sysex({}, 1), {"00 - 00 - 240"}, {}, {0}},
        {"block longer than a buffer", Sysex(Block(4096 + 100), 2), Times(2, "00 - 00 - 240"), {}, {4096, 100}},
        // The driver has no buffer for the rest and drops it.
        {"block longer than all buffers", Sysex(Block(17 * 4096), 16), Times(16, "00 - 00 - 240"), {},
         QList<int>(16, 4096)},
        {"incomplete block (MIM_LONGERROR)", Sysex({0xF0, 0x43, 0x12}, 1, MIM_LONGERROR), {"00 - 00 - 240"}, {}, {3}},
        {"empty MIM_LONGERROR buffer", Sysex({}, 1, MIM_LONGERROR), {"00 - 00 - 240"}, {}, {0}},
        // Counts beyond the buffer: only the buffer is read, and no count
        // above 65535 reaches the event.
        {"recorded count one past the buffer", Sysex(Block(8), 1, MIM_LONGDATA, 4097), {"00 - 00 - 240"}, {}, {4096}},
        {"recorded count of 65536", Sysex(Block(8), 1, MIM_LONGDATA, 65536), {"00 - 00 - 240"}, {}, {4096}},
        {"recorded count of 0xFFFFFFFF", Sysex(Block(8), 1, MIM_LONGERROR, 0xFFFFFFFF), {"00 - 00 - 240"}, {},
         {4096}},
        // A buffer returned into a full ring loses its block, which the box
        // says where it happened; the buffer itself goes back to the driver.
        {"buffer returned while the ring is full",
         [](LyingDriver& driver) {
             QVERIFY(driver.SendShorts(std::vector<DWORD>(1024, Packed(0xB0, 7, 100))));
             QCOMPARE(driver.SendSysex({0xF0, 0x01, 0xF7}), std::size_t{1});
         },
         Times(1024, "07 - 100 - 176") << "-- 3 system-exclusive bytes lost by this computer --",
         {"-- 3 system-exclusive bytes lost by this computer --"}, {}, 16},
    };
    return cases;
}

}  // namespace

class HostileInputTest : public QObject {
    Q_OBJECT

private slots:
    void hostileInput_data()
    {
        QTest::addColumn<int>("row");
        QTest::addColumn<bool>("running");
        for (int i = 0; i < static_cast<int>(Cases().size()); ++i) {
            QTest::addRow("%s, idle", Cases()[static_cast<std::size_t>(i)].name) << i << false;
            QTest::addRow("%s, running", Cases()[static_cast<std::size_t>(i)].name) << i << true;
        }
    }

    void hostileInput()
    {
        QFETCH(int, row);
        QFETCH(bool, running);
        const Hostile& c = Cases()[static_cast<std::size_t>(row)];
        const std::size_t blocks = LockedBlocksInUse();
        BoxCatcher boxes;
        {
            auto driver = std::make_unique<LyingDriver>(Devices({"USB Keys"}));
            LyingDriver& fake = *driver;
            SizeWatchingWindow window(std::move(driver));
            if (running)
                window.bStartClick();
            const char* box = running ? "memo2" : "memo1";
            const char* other = running ? "memo1" : "memo2";

            c.deliver(fake);
            if (QTest::currentTestFailed())
                return;
            Pump(window);
            QStringList lines = running ? c.running : c.idle;
            QCOMPARE(BoxLines(window, box), lines);
            QCOMPARE(window.sizes, c.sizes);
            QCOMPARE(window.MidiInput.PendingCount(), 0);
            QCOMPARE(fake.QueuedHeaders(), c.buffersAfter);

            // Nothing after it is lost.
            QVERIFY(fake.SendShort(Packed(144, 60, 100)));
            QCOMPARE(fake.SendSysex({0xF0, 0x7E, 0x00, 0xF7}), std::size_t{1});
            Pump(window);
            lines.append(running ? "60 - 100 - 144 <-- Press" : "60 - 100 - 144");
            if (!running)
                lines.append("00 - 00 - 240");
            QCOMPARE(BoxLines(window, box), lines);
            QCOMPARE(BoxLines(window, other), QStringList{});
            QCOMPARE(fake.QueuedHeaders(), c.buffersAfter);
            QCOMPARE(boxes.Texts(), QStringList{});
        }
        QCOMPARE(LockedBlocksInUse(), blocks);
    }
};

QTEST_MAIN(HostileInputTest)
#include "hostile_input_test.moc"
