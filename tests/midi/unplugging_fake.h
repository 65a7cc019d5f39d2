// The scripted driver with one more trick: the open device can be unplugged.
// The driver then lets go of it (another device may be opened), and refuses
// every later call on its old handle with MMSYSERR_NODRIVER, as Windows
// drivers refuse a device that was unplugged.
#pragma once

#include "platform/fake/fake_driver.h"

#include <algorithm>
#include <mutex>
#include <vector>

class UnpluggingFake : public FakeMidiInDriver {
public:
    using FakeMidiInDriver::FakeMidiInDriver;

    // Queued buffers come back through the callback first, as they do when a
    // device is reset. The calls this makes are logged like any other.
    void unplug(HMIDIIN handle)
    {
        FakeMidiInDriver::midiInReset(handle);
        FakeMidiInDriver::midiInClose(handle);
        std::lock_guard lock(unpluggedLock_);
        unplugged_.push_back(handle);
    }

    MMRESULT midiInPrepareHeader(HMIDIIN handle, MIDIHDR* header, UINT size) override
    {
        RefuseIfUnplugged("midiInPrepareHeader", handle);
        return FakeMidiInDriver::midiInPrepareHeader(handle, header, size);
    }
    MMRESULT midiInUnprepareHeader(HMIDIIN handle, MIDIHDR* header, UINT size) override
    {
        RefuseIfUnplugged("midiInUnprepareHeader", handle);
        return FakeMidiInDriver::midiInUnprepareHeader(handle, header, size);
    }
    MMRESULT midiInAddBuffer(HMIDIIN handle, MIDIHDR* header, UINT size) override
    {
        RefuseIfUnplugged("midiInAddBuffer", handle);
        return FakeMidiInDriver::midiInAddBuffer(handle, header, size);
    }
    MMRESULT midiInStart(HMIDIIN handle) override
    {
        RefuseIfUnplugged("midiInStart", handle);
        return FakeMidiInDriver::midiInStart(handle);
    }
    MMRESULT midiInStop(HMIDIIN handle) override
    {
        RefuseIfUnplugged("midiInStop", handle);
        return FakeMidiInDriver::midiInStop(handle);
    }
    MMRESULT midiInReset(HMIDIIN handle) override
    {
        RefuseIfUnplugged("midiInReset", handle);
        return FakeMidiInDriver::midiInReset(handle);
    }
    MMRESULT midiInClose(HMIDIIN handle) override
    {
        RefuseIfUnplugged("midiInClose", handle);
        return FakeMidiInDriver::midiInClose(handle);
    }

private:
    // The base logs the call and answers with the failure scripted for it.
    void RefuseIfUnplugged(const char* call, HMIDIIN handle)
    {
        std::lock_guard lock(unpluggedLock_);
        if (std::find(unplugged_.begin(), unplugged_.end(), handle) != unplugged_.end())
            FailCall(call, MMSYSERR_NODRIVER);
    }

    std::mutex unpluggedLock_;
    std::vector<HMIDIIN> unplugged_;
};
