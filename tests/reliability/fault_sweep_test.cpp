// Every driver call that an operation makes, failing in turn. A scenario is run
// once without faults to learn its calls from the driver's log; then once for
// each occurrence of each call, with that one call failing. Each run checks
// what the user hears of the failure (the driver's text, or the documented
// silence), that the driver can go on calling back without harm, that the
// component or window still works, and that destruction gives back every
// locked block (or, when the driver refused to let go, exactly what it may
// still write into).
#include "driver_text.h"
#include "forwarding_driver.h"
#include "window_fixture.h"

#include "note_names.h"

#include <QComboBox>

#include <algorithm>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

namespace {

constexpr MMRESULT kFailure = MIDIERR_NOTREADY;
constexpr int kComponentBuffers = 3;
constexpr int kWindowBuffers = 16;  // the form's setting

QString Line(const TMyMidiEvent& event)
{
    QString line = QString::fromStdString(EventLine(event.FirstData, event.SecondData, event.StatusByte));
    if (event.StatusByte == 0xF0)
        line += QStringLiteral(" [%1]").arg(event.SysexSize);
    return line;
}

// One run's subject: a component or a window, on a driver the run keeps.
struct Run {
    // Declared first: the driver outlives the subject, as a system's does.
    FakeMidiInDriver fake{Devices({"USB Keys", "Port 2"})};
    std::unique_ptr<TMidiInput> input;
    std::unique_ptr<TfMain> window;
    QStringList raised;  // what component operations raised
    QStringList events;  // what the component handed out

    TMidiInput& Component() { return window ? window->MidiInput : *input; }
    bool Alive() const { return input || window; }
    QStringList Log() { return window ? BoxLines(*window, "memo1") : events; }
    QString SysexLine(int size) const
    {
        return window ? QStringLiteral("00 - 00 - 240") : QStringLiteral("00 - 00 - 240 [%1]").arg(size);
    }
    void Deliver()
    {
        if (window)
            Pump(*window);
        else
            Raising([this] { input->NotifyWindow().DispatchPending(); });
    }
    void Raising(const std::function<void()>& step)
    {
        try {
            step();
        } catch (const std::exception& error) {
            raised.append(QString::fromUtf8(error.what()));
        }
    }
};

void MakeComponent(Run& run)
{
    run.input = std::make_unique<TMidiInput>(std::make_unique<ForwardingDriver>(run.fake));
    run.input->SetSysexBufferSize(32);
    run.input->SetSysexBufferCount(kComponentBuffers);
    run.input->OnMidiInput = [&run](TMidiInput& sender) {
        while (sender.PendingCount() > 0) {
            std::unique_ptr<TMyMidiEvent> event = sender.TakeEvent();
            if (!event)
                return;
            run.events.append(Line(*event));
        }
    };
}

void OpenComponent(Run& run)
{
    MakeComponent(run);
    run.input->Open();
    run.input->Start();
}

void MakeWindowOn(Run& run)
{
    run.window = std::make_unique<TfMain>(std::make_unique<ForwardingDriver>(run.fake));
}

QComboBox* List(Run& run)
{
    return Find<QComboBox>(*run.window, "cmbInput");
}

enum class Level { Component, Window };

struct Scenario {
    const char* name;
    Level level;
    std::function<void(Run&)> arrange;  // runs without faults
    std::function<void(Run&)> act;      // the step whose calls fail in turn
    QStringList reported;               // calls whose failure the user hears of, in the driver's words
    QStringList silent;                 // calls whose failure is documented to pass without a word
    QStringList waiting = {};           // what arrange delivered: no failure may lose it
    bool destroys = false;              // act destroys the subject
    int buffers = 0;                    // buffers queued at the act, for a refused destruction
    bool repick = false;                // the user picks device 0 afterwards
};

const QStringList kRelease = {"midiInReset", "midiInUnprepareHeader", "midiInClose"};
const QStringList kOpen = {"midiInOpen", "midiInPrepareHeader", "midiInAddBuffer"};
const QStringList kGiveBack = {"midiInPrepareHeader", "midiInAddBuffer"};

const std::vector<Scenario>& Scenarios()
{
    static const std::vector<Scenario> scenarios = {
        {"Open", Level::Component, MakeComponent, [](Run& r) { r.Raising([&] { r.input->Open(); }); }, {}, kOpen},
        {"Start", Level::Component,
         [](Run& r) {
             MakeComponent(r);
             r.input->Open();
         },
         [](Run& r) { r.Raising([&] { r.input->Start(); }); }, {"midiInStart"}, {}},
        {"Stop", Level::Component, OpenComponent, [](Run& r) { r.Raising([&] { r.input->Stop(); }); },
         {"midiInStop"}, {}},
        {"Close", Level::Component, OpenComponent, [](Run& r) { r.Raising([&] { r.input->Close(); }); }, kRelease,
         {}},
        {"TakeEvent", Level::Component,
         [](Run& r) {
             OpenComponent(r);
             r.fake.SendSysex(std::vector<std::uint8_t>(40, 0x11), 1);  // two buffers' worth
             r.fake.SendShort(Packed(144, 60, 100), 2);
         },
         // A buffer the driver won't take back still delivers its block, and
         // everything after it arrives.
         [](Run& r) { r.Deliver(); }, kGiveBack, {}, {"00 - 00 - 240 [32]", "00 - 00 - 240 [8]", "60 - 100 - 144"}},
        {"destructor", Level::Component, OpenComponent, [](Run& r) { r.input.reset(); }, {}, kRelease, {}, true,
         kComponentBuffers},
        {"window start-up", Level::Window, [](Run&) {}, MakeWindowOn, {},
         {"midiInGetDevCaps", "midiInOpen", "midiInPrepareHeader", "midiInAddBuffer", "midiInStart"}},
        {"window device switch", Level::Window, MakeWindowOn,
         [](Run& r) { QTest::keyClick(List(r), Qt::Key_Down); },
         {"midiInStop", "midiInReset", "midiInUnprepareHeader", "midiInClose", "midiInGetDevCaps", "midiInStart"},
         kOpen, {}, false, 0, true},
        {"window input", Level::Window,
         [](Run& r) {
             MakeWindowOn(r);
             r.fake.SendSysex(std::vector<std::uint8_t>(4096 + 10, 0x22), 1);
             r.fake.SendShort(Packed(144, 60, 100), 2);
         },
         // As for TakeEvent: the refused buffer's block and the rest arrive.
         [](Run& r) { Pump(*r.window); }, kGiveBack, {}, {"00 - 00 - 240", "00 - 00 - 240", "60 - 100 - 144"},
         false, 0, true},
        {"window close", Level::Window, MakeWindowOn, [](Run& r) { r.window.reset(); }, {}, kRelease, {}, true,
         kWindowBuffers},
    };
    return scenarios;
}

// The calls made, by name, in the order first made, with how often.
std::vector<std::pair<QString, int>> CallCounts(const std::vector<std::string>& calls)
{
    std::vector<std::pair<QString, int>> counts;
    for (const std::string& call : calls) {
        const QString name = QString::fromStdString(call.substr(0, call.find(' ')));
        auto found = std::find_if(counts.begin(), counts.end(), [&](const auto& c) { return c.first == name; });
        if (found == counts.end())
            counts.emplace_back(name, 1);
        else
            ++found->second;
    }
    return counts;
}

// The driver returns no result code for the device count: it can't fail.
bool CanFail(const QString& call)
{
    return call != QLatin1String("midiInGetNumDevs");
}

std::vector<std::pair<QString, int>> Discover(const Scenario& scenario)
{
    Run run;
    scenario.arrange(run);
    run.fake.ClearCalls();
    scenario.act(run);
    std::vector<std::pair<QString, int>> counts = CallCounts(run.fake.Calls());
    std::erase_if(counts, [](const auto& c) { return !CanFail(c.first); });
    return counts;
}

// Locked blocks that a destruction the driver refused must leave to it: the
// ring (two blocks) and the callback record always, and each buffer (header
// and data) not yet unprepared when the refusal came.
std::size_t KeptAfterRefusal(const QString& call, int occurrence, int buffers)
{
    const std::size_t ringAndRecord = 3;
    if (call == QLatin1String("midiInReset"))
        return ringAndRecord + 2 * buffers;
    if (call == QLatin1String("midiInUnprepareHeader"))
        return ringAndRecord + 2 * (buffers - occurrence);
    return ringAndRecord;
}

// The checks of one sweep row, in the order the row makes them. A failed
// check returns from its helper only: the row asks QTest whether to go on.

// Runs the scenario's act with call failing at its occurrence (none when call
// is empty), and checks that the failure was made: the call happened at least
// that often.
void ActFailing(Run& run, const Scenario& scenario, const QString& call, int occurrence)
{
    run.fake.ClearCalls();
    if (call.isEmpty()) {
        scenario.act(run);
        return;
    }
    run.fake.FailCall(call.toStdString(), kFailure, static_cast<unsigned>(occurrence), 1);
    scenario.act(run);
    int made = 0;
    for (const auto& [name, count] : CallCounts(run.fake.Calls()))
        made += name == call ? count : 0;
    QVERIFY(made > occurrence);
}

// After a destruction: exactly kept locked blocks are left, and only when the
// driver still holds the device, which then goes on calling back into them.
void ExpectKeptForTheDriver(Run& run, HMIDIIN handle, std::size_t blocks, std::size_t kept)
{
    QCOMPARE(LockedBlocksInUse(), blocks + kept);
    QCOMPARE(run.fake.IsOpen(), kept != 0);
    if (!run.fake.IsOpen())
        return;
    // The driver never let go and goes on calling back: into the ring, record
    // and buffers that were left to it.
    QCOMPARE(run.fake.midiInStart(handle), MMSYSERR_NOERROR);
    QVERIFY(run.fake.SendShort(Packed(144, 60, 100), 7));
    run.fake.SendSysex({0xF0, 0x7D, 0x01, 0xF7});
    QCOMPARE(run.fake.midiInReset(handle), MMSYSERR_NOERROR);
    QCoreApplication::processEvents();
    QCOMPARE(LockedBlocksInUse(), blocks + kept);
}

// Whatever state the failure left, the driver may call back: when it holds
// the device it is made to deliver, even if nobody started it. An open
// component logs what comes; a closed one logs nothing.
void ExpectCallBacksServed(Run& run)
{
    TMidiInput& input = run.Component();
    run.fake.ClearFailures();
    if (!run.fake.IsOpen())
        return;
    QVERIFY2(input.DeviceHandle() != nullptr, "the component forgot a device the driver holds");
    if (!run.fake.IsStarted())
        QCOMPARE(run.fake.midiInStart(input.DeviceHandle()), MMSYSERR_NOERROR);
    const QStringList before = run.Log();
    const int waiting = input.PendingCount();
    QStringList arriving;
    QVERIFY(run.fake.SendShort(Packed(144, 61, 101), 8));
    arriving.append(QStringLiteral("61 - 101 - 144"));
    if (run.fake.SendSysex({0xF0, 0x7D, 0x01, 0xF7}, 9) == 1)
        arriving.append(run.SysexLine(4));
    run.Deliver();
    if (input.State() != isOpen)
        arriving.clear();
    QCOMPARE(run.Log().size(), before.size() + waiting + arriving.size());
    QCOMPARE(run.Log().mid(run.Log().size() - arriving.size()), arriving);
}

// The component works again once the driver does.
void ExpectComponentWorks(Run& run)
{
    TMidiInput& input = *run.input;
    if (input.State() == isOpen) {
        run.Raising([&] { input.Stop(); });
        run.Raising([&] { input.Close(); });
    }
    run.Raising([&] { input.Open(); });
    QCOMPARE(input.State(), isOpen);
    run.Raising([&] { input.Start(); });
    QVERIFY(run.fake.SendShort(Packed(144, 62, 90)));
    run.Deliver();
    QCOMPARE(run.events.last(), QString("62 - 90 - 144"));
}

// The window works again: after picking device 0 anew when the scenario asks
// for it, a check run is fed by LogMessage and, when input is live, by the
// device, and ends by itself after 30 ticks.
void ExpectWindowWorks(Run& run, bool repick)
{
    TfMain& window = *run.window;
    TMidiInput& input = window.MidiInput;
    if (repick) {
        QTest::keyClick(List(run), Qt::Key_Up);
        QCOMPARE(List(run)->currentIndex(), 0);
        QCOMPARE(input.DeviceID(), 0);
        QCOMPARE(input.State(), isOpen);
        QVERIFY(run.fake.IsStarted());
    }
    const bool live = input.State() == isOpen && run.fake.IsStarted();
    window.bStartClick();
    TMyMidiEvent press;
    press.StatusByte = 144;
    press.FirstData = 62;
    press.SecondData = 90;
    window.LogMessage(press);
    QStringList lines{"62 - 90 - 144 <-- Press"};
    if (live) {
        QVERIFY(run.fake.SendShort(Packed(128, 62, 0)));
        Pump(window);
        lines.append("62 - 00 - 128 <-- Release");
    }
    QCOMPARE(BoxLines(window, "memo2"), lines);
    QCOMPARE(BoxLines(window, "memo1"), QStringList{});
    for (int tick = 0; tick < 30; ++tick)
        window.ThreadedTimerTimer();
    QVERIFY(!window.Started());
    QCOMPARE(Caption(window, "lCountDown"), QString("30"));
    QCOMPARE(BoxLines(window, "memo2"), QStringList{});
}

// Destroyed with a driver that works again: everything is given back.
void ExpectEverythingGivenBack(Run& run, std::size_t blocks)
{
    run.window.reset();
    run.input.reset();
    QVERIFY(!run.fake.IsOpen());
    QCOMPARE(run.fake.QueuedHeaders(), std::size_t{0});
    QCOMPARE(LockedBlocksInUse(), blocks);
}

}  // namespace

class FaultSweepTest : public QObject {
    Q_OBJECT

private slots:
    // The table names every call a scenario makes, and nothing it doesn't: a
    // new call must be given its expected outcome before the sweep runs it.
    void tableNamesEveryCall()
    {
        for (const Scenario& scenario : Scenarios()) {
            QStringList made;
            for (const auto& [call, count] : Discover(scenario))
                made.append(call);
            QStringList listed = scenario.reported + scenario.silent;
            made.sort();
            listed.sort();
            QVERIFY2(made == listed, scenario.name);
        }
    }

    void sweep_data()
    {
        QTest::addColumn<int>("scenario");
        QTest::addColumn<QString>("call");
        QTest::addColumn<int>("occurrence");
        for (int i = 0; i < static_cast<int>(Scenarios().size()); ++i) {
            const Scenario& scenario = Scenarios()[static_cast<std::size_t>(i)];
            QTest::addRow("%s, no failure", scenario.name) << i << QString() << 0;
            for (const auto& [call, count] : Discover(scenario))
                for (int k = 0; k < count; ++k)
                    QTest::addRow("%s, %s #%d", scenario.name, qPrintable(call), k + 1) << i << call << k;
        }
    }

    void sweep()
    {
        QFETCH(int, scenario);
        QFETCH(QString, call);
        QFETCH(int, occurrence);
        const Scenario& s = Scenarios()[static_cast<std::size_t>(scenario)];
        const bool faulted = !call.isEmpty();
        const std::size_t blocks = LockedBlocksInUse();
        BoxCatcher boxes;
        Run run;

        s.arrange(run);
        HMIDIIN const handle = run.Alive() ? run.Component().DeviceHandle() : nullptr;
        ActFailing(run, s, call, occurrence);
        if (QTest::currentTestFailed())
            return;

        QStringList told;
        if (faulted && s.reported.contains(call))
            told.append(QString::fromStdString(DriverText(kFailure)));
        QCOMPARE(run.raised + boxes.Texts(), told);

        if (s.destroys) {
            ExpectKeptForTheDriver(run, handle, blocks, faulted ? KeptAfterRefusal(call, occurrence, s.buffers) : 0);
            if (QTest::currentTestFailed())
                return;
            QCOMPARE(boxes.Texts(), told);
            return;
        }

        if (faulted && s.level == Level::Component)
            QCOMPARE(run.Component().Error(), static_cast<std::uint16_t>(kFailure));
        // What arrange delivered arrives, in order: what has arrived so far
        // now, and all of it once the driver has called back again.
        QCOMPARE(run.Log().mid(0, s.waiting.size()), s.waiting.mid(0, run.Log().size()));
        ExpectCallBacksServed(run);
        if (QTest::currentTestFailed())
            return;
        QCOMPARE(run.Log().mid(0, s.waiting.size()), s.waiting);

        if (s.level == Level::Component)
            ExpectComponentWorks(run);
        else
            ExpectWindowWorks(run, s.repick);
        if (QTest::currentTestFailed())
            return;
        QCOMPARE(run.raised + boxes.Texts(), told);

        ExpectEverythingGivenBack(run, blocks);
        if (QTest::currentTestFailed())
            return;
        QCOMPARE(run.raised + boxes.Texts(), told);
    }
};

QTEST_MAIN(FaultSweepTest)
#include "fault_sweep_test.moc"
