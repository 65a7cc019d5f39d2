// A scripted MIDI input driver for tests and benchmarks. It keeps a log of
// every call with its arguments, can make any call fail with a chosen code, and
// delivers messages through the registered callback from a thread of its own,
// the way a real driver does. It keeps winmm's promises: nothing is delivered
// before midiInStart or after midiInStop, system-exclusive data fills queued
// headers in the order they were added, midiInReset hands every queued header
// back, and no callback runs once midiInClose has returned.
#pragma once

#include "platform/driver.h"

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

struct FakeDevice {
    std::string name;
    std::uint16_t manufacturerId = 0;
    std::uint16_t productId = 0;
    std::uint32_t driverVersion = 0;
};

class FakeMidiInDriver : public MidiInDriver {
public:
    explicit FakeMidiInDriver(std::vector<FakeDevice> devices = {});
    ~FakeMidiInDriver() override;

    // --- scripting -----------------------------------------------------------

    void SetDevices(std::vector<FakeDevice> devices);
    // Makes calls named call (e.g. "midiInStart") return code: the calls after
    // the first `skip` ones, `times` of them (0 = every one from then on).
    void FailCall(const std::string& call, MMRESULT code, unsigned skip = 0, unsigned times = 1);
    void ClearFailures();
    // Device number `device` behaves as if another program held it.
    void HoldDevice(UINT device);

    // The calls made so far, oldest first, one line each: the call's name and
    // its arguments, headers named by the order they were first seen (h0, h1,
    // ...), e.g. "midiInOpen 0 0x30000" or "midiInAddBuffer h3 120".
    std::vector<std::string> Calls() const;
    void ClearCalls();
    // Calls whose name is call, counted.
    std::size_t CallCount(const std::string& call) const;

    // --- delivery, on the driver's own thread ---------------------------------
    // Each returns once the callback has run; false when nothing was delivered
    // (device not open or not started).

    bool SendShort(DWORD packed, DWORD timeStamp = 0);
    bool SendShorts(const std::vector<DWORD>& packed);
    // Fills queued headers in order, as many as the block needs; a part that
    // finds no queued header is dropped. Returns the number of headers used.
    std::size_t SendSysex(const std::vector<std::uint8_t>& bytes, DWORD timeStamp = 0,
                          UINT message = MIM_LONGDATA);
    // Any notification with any parameters, for malformed input.
    bool SendRaw(UINT message, DWORD_PTR param1, DWORD_PTR param2);
    // Runs work on a driver thread, holding nothing, and waits for it.
    void OnDriverThread(const std::function<void()>& work);

    std::size_t QueuedHeaders() const;
    bool IsOpen() const;
    bool IsStarted() const;

    // --- the driver interface -----------------------------------------------

    UINT midiInGetNumDevs() override;
    MMRESULT midiInGetDevCaps(UINT_PTR deviceId, MidiInCaps& caps) override;
    MMRESULT midiInOpen(HMIDIIN* handle, UINT deviceId, MidiInProc callback, DWORD_PTR instance,
                        DWORD flags) override;
    MMRESULT midiInPrepareHeader(HMIDIIN handle, MIDIHDR* header, UINT headerSize) override;
    MMRESULT midiInUnprepareHeader(HMIDIIN handle, MIDIHDR* header, UINT headerSize) override;
    MMRESULT midiInAddBuffer(HMIDIIN handle, MIDIHDR* header, UINT headerSize) override;
    MMRESULT midiInStart(HMIDIIN handle) override;
    MMRESULT midiInStop(HMIDIIN handle) override;
    MMRESULT midiInReset(HMIDIIN handle) override;
    MMRESULT midiInClose(HMIDIIN handle) override;
    MMRESULT midiInGetErrorText(MMRESULT code, char* text, UINT textSize) override;

private:
    struct Failure {
        MMRESULT code;
        unsigned skip;
        unsigned times;  // 0: unlimited
    };

    // Logs the call and returns the injected failure for it, or 0.
    MMRESULT Record(const std::string& call, const std::string& arguments);
    // "h3 120": the header named by the order it was first seen, and the size.
    std::string HeaderArguments(const MIDIHDR* header, UINT headerSize);
    MMRESULT CheckHandle(HMIDIIN handle) const;
    template <typename Body>
    MMRESULT OnDevice(const std::string& call, const std::string& arguments, HMIDIIN handle, Body body);
    void Deliver(UINT message, DWORD_PTR param1, DWORD_PTR param2);

    mutable std::recursive_mutex mutex_;
    std::mutex deliveryMutex_;  // one delivery at a time, as from one driver thread
    std::vector<FakeDevice> devices_;
    std::vector<UINT> heldDevices_;
    std::vector<std::string> calls_;
    std::map<std::string, std::vector<Failure>> failures_;
    std::map<std::string, unsigned> callCounts_;
    std::map<const MIDIHDR*, unsigned> headerNames_;
    std::deque<MIDIHDR*> queue_;
    bool open_ = false;
    bool started_ = false;
    UINT openDevice_ = 0;
    MidiInProc callback_ = nullptr;
    DWORD_PTR instance_ = 0;
    HMIDIIN handle_ = nullptr;
};
