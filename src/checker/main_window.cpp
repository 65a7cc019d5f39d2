#include "main_window.h"

#include "cool/cool_accessible.h"
#include "cool/cool_btn.h"
#include "cool/cool_combo_box.h"
#include "cool/cool_images.h"
#include "cool/cool_label.h"
#include "cool/cool_memo.h"
#include "cool/cool_panel.h"
#include "form_fonts.h"
#include "handler_guard.h"
#include "loss_lines.h"
#include "note_names.h"
#include "notify_glue.h"
#include "ui_main_window.h"

#include <QIcon>
#include <QPixmap>

#include <exception>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

TfMain* fMain = nullptr;

static void InitCheckerResources()
{
    // The pictures live in a static library: without this the linker may drop them.
    Q_INIT_RESOURCE(resources);
}

namespace {

// The hourglass over the window for as long as the scope lasts, whichever way
// it is left.
class WaitCursor {
public:
    explicit WaitCursor(QWidget& window) : window_(window) { window_.setCursor(Qt::WaitCursor); }
    ~WaitCursor() { window_.unsetCursor(); }
    WaitCursor(const WaitCursor&) = delete;
    WaitCursor& operator=(const WaitCursor&) = delete;

private:
    QWidget& window_;
};

std::int32_t Checked(std::int32_t value, std::int32_t step)
{
    std::int32_t result;
    if (__builtin_add_overflow(value, step, &result))
        throw std::range_error("Integer overflow");
    return result;
}

}  // namespace

TfMain::TfMain(std::unique_ptr<MidiInDriver> driver, QWidget* parent)
    : QWidget(parent), MidiInput(std::move(driver)), ui(std::make_unique<Ui::TfMain>())
{
    InitCheckerResources();
    RegisterFormFonts();
    InstallCoolAccessible();
    ui->setupUi(this);
    // Where the form was designed to open; uic keeps only a top-level's size.
    move(240, 179);
    CoolPanel1 = ui->CoolPanel1;
    cmbInput = ui->cmbInput;
    bReset = ui->bReset;
    bStart = ui->bStart;
    memo1 = ui->memo1;
    memo2 = ui->memo2;
    lKey = ui->lKey;
    lPress = ui->lPress;
    lCountDown = ui->lCountDown;
    lDebug = ui->lDebug;

    ApplyFormFonts(this);
    for (TCoolLabel* label : findChildren<TCoolLabel*>())
        label->AdjustToText();
    setWindowIcon(QIcon(QStringLiteral(":/keytrace/keytrace.png")));
    CoolImages = new TCoolImages(this);
    CoolImages->setObjectName(QStringLiteral("CoolImages"));
    CoolImages->Add(QPixmap(QStringLiteral(":/keytrace/wallpaper.png")));
    CoolPanel1->SetImages(CoolImages, 0);

    ThreadedTimer.setObjectName(QStringLiteral("ThreadedTimer"));
    ThreadedTimer.setInterval(1000);
    ThreadedTimer.start();

    MidiInput.BeginLoading();
    MidiInput.SetProductName("MPU-401");
    MidiInput.SetSysexBufferSize(4096);
    MidiInput.OnMidiInput = [this](TMidiInput& sender) { MidiInputMidiInput(sender); };
    MidiInput.EndLoading();
    glue_ = std::make_unique<NotifyGlue>(MidiInput.NotifyWindow());

    connect(bReset, &QPushButton::clicked, this, [this] { Guarded([this] { bResetClick(); }); });
    connect(bStart, &QPushButton::clicked, this, [this] { Guarded([this] { bStartClick(); }); });
    // activated: every pick the user makes, with the mouse or the arrow keys,
    // and never a selection made from code.
    connect(cmbInput, &QComboBox::activated, this, [this] { Guarded([this] { cmbInputChange(); }); });
    connect(cmbInput, &TCoolComboBox::PopupAboutToShow, this, [this] { Guarded([this] { RefreshDeviceList(); }); });
    connect(&ThreadedTimer, &QTimer::timeout, this, [this] { Guarded([this] { ThreadedTimerTimer(); }); });
    // A quarter of a second: soon enough for the last lines of a phrase
    // whose notification was lost, and no load on an idle machine.
    PollTimer.setObjectName(QStringLiteral("PollTimer"));
    PollTimer.setInterval(250);
    connect(&PollTimer, &QTimer::timeout, this, [this] { Guarded([this] { MidiInput.Poll(); }); });
    PollTimer.start();

    Guarded([this] { FormCreate(); });
}

TfMain::~TfMain()
{
    // The notifier goes before the channel it watches.
    glue_.reset();
    if (fMain == this)
        fMain = nullptr;
}

// --- start-up and the device list ----------------------------------------------

void TfMain::FormCreate()
{
    firstOpen_ = true;
    InitMIDI();
    Reset();
    setWindowTitle(QStringLiteral("Keytrace - v1.0.3"));
}

void TfMain::InitMIDI()
{
    WaitCursor hourglass(*this);
    cmbInput->clear();
    std::vector<std::string> names;
    try {
        // Listed without selecting each device in turn, so that the list can
        // also be read while a device is open (RefreshDeviceList).
        MidiInput.ReadDeviceNames(names);
    } catch (...) {
        // A device that can't be described ends the scan without a message:
        // the list keeps the names read so far and nothing is selected.
        for (const std::string& name : names)
            cmbInput->addItem(QString::fromStdString(name));
        cmbInput->setCurrentIndex(-1);
        return;
    }
    for (const std::string& name : names)
        cmbInput->addItem(QString::fromStdString(name));
    try {
        cmbInput->setCurrentIndex(0);
        OpenDevs();
    } catch (...) {
        // Start-up shows what it got without a message.
    }
}

void TfMain::RefreshDeviceList()
{
    std::vector<std::string> names;
    try {
        MidiInput.ReadDeviceNames(names);
    } catch (...) {
        // The list the user has is still the best there is.
        return;
    }
    const QString selected = cmbInput->currentText();
    QStringList items;
    for (const std::string& name : names)
        items.append(QString::fromStdString(name));
    // The open device keeps its mark: the item at its number when that still
    // has its name (two devices may share one), else the first of its name.
    int current = -1;
    if (!selected.isEmpty()) {
        const int device = MidiInput.State() == isOpen ? MidiInput.DeviceID() : cmbInput->currentIndex();
        current = device >= 0 && device < items.size() && items[device] == selected
                      ? device
                      : static_cast<int>(items.indexOf(selected));
    }
    // Changed from code: no pick, so no device is switched.
    cmbInput->clear();
    cmbInput->addItems(items);
    cmbInput->setCurrentIndex(current);
}

void TfMain::OpenDevs()
{
    const int picked = cmbInput->currentIndex();
    if (firstOpen_) {
        if (picked < 0)
            return;
        // A first open whose Start failed left the device open: it is closed
        // before the picked one opens.
        if (MidiInput.State() == isOpen)
            MidiInput.Close();
        OpenPicked(picked);
        firstOpen_ = false;
        return;
    }
    // A device that has gone away refuses Stop and may refuse Close. Its
    // refusal is reported, but only after the picked device has been opened,
    // so that one vanished device can't keep the user from every other one.
    std::exception_ptr refusal;
    try {
        MidiInput.Stop();
    } catch (const EMidiInputError&) {
        refusal = std::current_exception();
    }
    try {
        MidiInput.Close();
    } catch (const EMidiInputError&) {
        if (!refusal)
            refusal = std::current_exception();
    }
    try {
        if (picked >= 0)
            OpenPicked(picked);
    } catch (...) {
        // The first failure is the one the user hears of.
        if (!refusal)
            throw;
    }
    if (refusal)
        std::rethrow_exception(refusal);
}

void TfMain::OpenPicked(int picked)
{
    SelectPickedDevice(picked);
    MidiInput.Open();
    // A buffer refused by the device before is no reason to stay quiet about
    // one this device refuses.
    takeFailureReported_ = false;
    // The device went between the list and the pick: the user hears of it as
    // of any device no longer there, and nothing else opens.
    if (MidiInput.State() != isOpen && MidiInput.Error() == MIDIERR_NODEVICE)
        throw EMidiInputError("MIDI Input Device " + cmbInput->itemText(picked).toStdString() + " not installed ");
    MidiInput.Start();
}

void TfMain::SelectPickedDevice(int picked)
{
    // Item i names entry i of the list read last, which is the driver's own
    // list until the next count; the name is checked all the same, and when
    // the driver's list has moved on, the item's name decides, as the user
    // read it. A device of that name no longer there raises the not-installed
    // text.
    if (picked > std::numeric_limits<std::uint16_t>::max())
        throw EMidiInputError("Invalid device ID");
    MidiInput.SelectListed(static_cast<std::uint16_t>(picked), cmbInput->itemText(picked).toStdString());
}

void TfMain::cmbInputChange()
{
    OpenDevs();
}

void TfMain::MidiInputMidiInput(TMidiInput& Sender)
{
    // The flag is set before the box opens, so that notifications served by
    // the box's own event loop don't open another.
    const auto ReportTakeFailure = [this] {
        if (!takeFailureReported_) {
            takeFailureReported_ = true;
            ShowErrorBox(ExceptionText(std::current_exception()));
        }
    };
    while (Sender.PendingCount() > 0) {
        std::unique_ptr<TMyMidiEvent> event;
        try {
            event = Sender.TakeEvent();
        } catch (const EMidiInputError&) {
            // The driver would not take back the buffer of the
            // system-exclusive block just logged. What follows it is still
            // delivered; the user hears of it once until the driver takes a
            // buffer back again.
            ReportTakeFailure();
            continue;
        } catch (...) {
            // Anything else (no memory for the event) leaves the entry where
            // it is, for the next pass to try again: the next notification,
            // or PollTimer's when no further message comes.
            ReportTakeFailure();
            return;
        }
        if (!event)
            return;
        if (event->Loss) {
            LogLoss(*event->Loss);
            continue;
        }
        // A system-exclusive buffer given back ends the driver's refusal; a
        // new one is reported again. Error holds what the driver said to
        // this block's buffer: one it refused is raised by the next take.
        if (event->StatusByte == 0xF0 && Sender.Error() == MMSYSERR_NOERROR)
            takeFailureReported_ = false;
        LogMessage(*event);
    }
}

// --- the check run and the event log -------------------------------------------

void TfMain::Reset()
{
    ThreadedTimer.stop();
    bStart->setEnabled(true);
    bReset->setEnabled(false);
    lKey->setVisible(false);
    lPress->setVisible(false);
    lPress->SetCaption(QString());
    cmbInput->setEnabled(true);
    countDown_ = 30;
    lCountDown->SetCaption(QString::number(countDown_));
    started_ = false;
    keyCount_ = 0;
    memo1->Lines().Clear();
    memo2->Lines().Clear();
}

void TfMain::bResetClick()
{
    Reset();
}

void TfMain::bStartClick()
{
    memo1->Lines().Clear();
    memo2->Lines().Clear();
    ThreadedTimer.start();
    bStart->setEnabled(false);
    bReset->setEnabled(true);
    lKey->setVisible(true);
    lPress->setVisible(true);
    cmbInput->setEnabled(false);
    started_ = true;
}

void TfMain::ThreadedTimerTimer()
{
    countDown_ = Checked(countDown_, -1);
    lCountDown->SetCaption(QString::number(countDown_));
    if (countDown_ == 0)
        Reset();
}

void TfMain::LogLoss(const MessageLoss& loss)
{
    TCoolMemo* box = started_ ? memo2 : memo1;
    for (const std::string& line : LossLines(loss))
        box->Lines().Add(QString::fromStdString(line));
}

void TfMain::LogMessage(const TMyMidiEvent& event)
{
    const QString line = QString::fromStdString(EventLine(event.FirstData, event.SecondData, event.StatusByte));
    if (!started_) {
        memo1->Lines().Add(line);
        return;
    }
    switch (ClassifyNote(event.StatusByte, event.SecondData)) {
    case NoteAction::Press:
        keyCount_ = Checked(keyCount_, 1);
        lPress->SetCaption(QStringLiteral("You pressed a ") + QString::fromLatin1(NoteName(event.FirstData)));
        lDebug->SetCaption(QString::number(keyCount_));
        memo2->Lines().Add(line + QStringLiteral(" <-- Press"));
        break;
    case NoteAction::Release:
        keyCount_ = Checked(keyCount_, -1);
        lPress->SetCaption(QString());
        lDebug->SetCaption(QString::number(keyCount_));
        memo2->Lines().Add(line + QStringLiteral(" <-- Release"));
        break;
    case NoteAction::None:
        break;
    }
}
