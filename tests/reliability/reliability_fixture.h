// What the reliability tests share: drivers that let a test keep the scripted
// driver beyond the component, or tamper with what it hands the callback, and
// the driver's own text for a result code.
#pragma once

#include "platform/fake/fake_driver.h"

#include <string>

// Hands every call on to a scripted driver that the test owns, so that the
// driver outlives the component: after a destruction that the driver refused,
// the test can still make it call back into whatever the component kept.
class BorrowedDriver : public MidiInDriver {
public:
    explicit BorrowedDriver(FakeMidiInDriver& fake) : fake_(fake) {}

    UINT midiInGetNumDevs() override { return fake_.midiInGetNumDevs(); }
    MMRESULT midiInGetDevCaps(UINT_PTR deviceId, MidiInCaps& caps) override
    {
        return fake_.midiInGetDevCaps(deviceId, caps);
    }
    MMRESULT midiInOpen(HMIDIIN* handle, UINT deviceId, MidiInProc callback, DWORD_PTR instance,
                        DWORD flags) override
    {
        return fake_.midiInOpen(handle, deviceId, callback, instance, flags);
    }
    MMRESULT midiInPrepareHeader(HMIDIIN handle, MIDIHDR* header, UINT headerSize) override
    {
        return fake_.midiInPrepareHeader(handle, header, headerSize);
    }
    MMRESULT midiInUnprepareHeader(HMIDIIN handle, MIDIHDR* header, UINT headerSize) override
    {
        return fake_.midiInUnprepareHeader(handle, header, headerSize);
    }
    MMRESULT midiInAddBuffer(HMIDIIN handle, MIDIHDR* header, UINT headerSize) override
    {
        return fake_.midiInAddBuffer(handle, header, headerSize);
    }
    MMRESULT midiInStart(HMIDIIN handle) override { return fake_.midiInStart(handle); }
    MMRESULT midiInStop(HMIDIIN handle) override { return fake_.midiInStop(handle); }
    MMRESULT midiInReset(HMIDIIN handle) override { return fake_.midiInReset(handle); }
    MMRESULT midiInClose(HMIDIIN handle) override { return fake_.midiInClose(handle); }
    MMRESULT midiInGetErrorText(MMRESULT code, char* text, UINT textSize) override
    {
        return fake_.midiInGetErrorText(code, text, textSize);
    }

private:
    FakeMidiInDriver& fake_;
};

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

// The scripted driver's text for code, as the component asks for it.
inline std::string DriverText(MMRESULT code)
{
    char text[128] = {};
    FakeMidiInDriver driver;
    return driver.midiInGetErrorText(code, text, sizeof text) == MMSYSERR_NOERROR
               ? std::string(text)
               : "Specified error number is out of range";
}
