// TfMain, the program's one window: the device list, the two modes (idle and
// a check run), and the lines that incoming MIDI events become.
//
// The form keeps its historical control names; tests and texts rely on them.
// What each one is:
//   memo1          BOX A: one raw line per message while no check runs
//   memo2          BOX B: press and release lines during a check
//   Memo3          the explanation text (in the form only, no member here)
//   lDebug         presses less releases: it can go below zero, and Reset
//                  zeroes the count but leaves the caption as it was
//   lPress         the last note pressed ("You pressed a ...")
//   lKey           lPress's caption ("Press a key")
//   lCountDown     the seconds left of the check
//   ThreadedTimer  the 1-second count-down tick; despite its name it runs on
//                  the GUI thread
//   cmbInput       the device list
//   CoolPanel1     the wallpaper panel behind everything
#pragma once

#include "midi/midi_input.h"

#include <QTimer>
#include <QWidget>

#include <cstdint>
#include <memory>

namespace Ui {
class TfMain;
}
class NotifyGlue;
class TCoolBtn;
class TCoolComboBox;
class TCoolImages;
class TCoolLabel;
class TCoolMemo;
class TCoolPanel;

class TfMain : public QWidget {
    Q_OBJECT
public:
    explicit TfMain(std::unique_ptr<MidiInDriver> driver = CreatePlatformDriver(), QWidget* parent = nullptr);
    ~TfMain() override;

    // Handlers and the methods behind them.
    void FormCreate();
    void InitMIDI();
    void OpenDevs();
    void cmbInputChange();
    void MidiInputMidiInput(TMidiInput& Sender);
    void Reset();
    void bResetClick();
    void bStartClick();
    void ThreadedTimerTimer();
    // The caller keeps the event. Virtual so that a harness can see each
    // event reach the window (the end-to-end benchmark stamps it there).
    virtual void LogMessage(const TMyMidiEvent& event);
    // Writes what the report says into the box that is receiving: BOX A
    // while idle, BOX B during a check. Never a press or release. Virtual
    // for the same harness, which counts the losses said.
    virtual void LogLoss(const MessageLoss& loss);

    bool Started() const noexcept { return started_; }
    std::int32_t CountDown() const noexcept { return countDown_; }
    std::int32_t KeyCount() const noexcept { return keyCount_; }
    bool FirstOpen() const noexcept { return firstOpen_; }

    // Components of the window. The timer is declared before the input
    // component and its glue so that it outlives neither.
    TCoolImages* CoolImages;
    QTimer ThreadedTimer;
    TMidiInput MidiInput;
    // Takes what waits when no notification came for it (TMidiInput::Poll).
    QTimer PollTimer;

    // Reads the device list again (each time the drop-down opens), keeping
    // the item that is selected when its device is still there.
    void RefreshDeviceList();

private:
    // Sets MidiInput to the device that item picked of cmbInput names.
    void SelectPickedDevice(int picked);
    // Selects, opens and starts the device of item picked. A device that has
    // gone raises the not-installed text; any other failure to open stays
    // silent, as Open is.
    void OpenPicked(int picked);

    std::unique_ptr<Ui::TfMain> ui;
    TCoolPanel* CoolPanel1;
    TCoolComboBox* cmbInput;
    TCoolBtn* bReset;
    TCoolBtn* bStart;
    TCoolMemo* memo1;
    TCoolMemo* memo2;
    TCoolLabel* lKey;
    TCoolLabel* lPress;
    TCoolLabel* lCountDown;
    TCoolLabel* lDebug;
    std::unique_ptr<NotifyGlue> glue_;

    bool started_ = false;
    std::int32_t countDown_ = 0;
    std::int32_t keyCount_ = 0;
    bool firstOpen_ = true;
    // Set once a refused system-exclusive buffer has been reported; cleared by
    // the next event taken, so the same failure is told once.
    bool takeFailureReported_ = false;
};

// The application's main window, while it exists.
extern TfMain* fMain;
