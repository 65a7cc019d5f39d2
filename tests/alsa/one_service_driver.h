// A winmm-shaped driver over one MIDI service, for the guest tests until the
// Linux service driver is merged: each count takes a fresh snapshot (device
// ports first, Midi Through last), caps read it, an open resolves the picked
// index against it and lets the service check the name.
#pragma once

#include "platform/driver.h"
#include "platform/midi_service.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

// Keeps the last counted list of ports as the meaning of device ids, and the opened inputs behind
// the handles. Callers must count first: until then the list is empty and each id is refused. A
// new count can give an id to another port, while open handles stay valid because they don't
// depend on the list.
class OneServiceDriver : public MidiInDriver {
public:
    explicit OneServiceDriver(std::unique_ptr<MidiService> service) : service_(std::move(service)) {}

    UINT midiInGetNumDevs() override
    {
        std::vector<PortRecord> ports;
        // A failed listing may have left some records behind; dropping them makes the count 0
        // rather than a partial list.
        if (!service_->ListPorts(ports))
            ports.clear();
        std::stable_sort(ports.begin(), ports.end(), [](const PortRecord& a, const PortRecord& b) {
            // Through is tested first, so a through port goes last even if it is also marked as
            // hardware. The stable sort keeps the service's order within a rank: through, app,
            // device A, device B becomes device A, device B, app, through.
            auto rank = [](const PortRecord& p) { return p.through ? 2 : p.hardware ? 0 : 1; };
            return rank(a) < rank(b);
        });
        snapshot_ = std::move(ports);
        return static_cast<UINT>(snapshot_.size());
    }
    MMRESULT midiInGetDevCaps(UINT_PTR deviceId, MidiInCaps& caps) override
    {
        if (deviceId >= snapshot_.size())
            return MMSYSERR_BADDEVICEID;
        caps = MidiInCaps{};
        caps.szPname = snapshot_[deviceId].name;
        return MMSYSERR_NOERROR;
    }
    MMRESULT midiInOpen(HMIDIIN* handle, UINT deviceId, MidiInProc callback, DWORD_PTR instance,
                        DWORD /*flags*/) override
    {
        if (deviceId >= snapshot_.size())
            return MMSYSERR_BADDEVICEID;
        auto slot = std::make_unique<std::unique_ptr<ServiceInput>>();
        // The service needs the handle before the input exists, so the handle is the address of
        // the heap slot that Open fills. Moving the outer pointer into the vector, or the vector
        // growing, leaves that address unchanged.
        const HMIDIIN opened = reinterpret_cast<HMIDIIN>(slot.get());
        const PortRecord& port = snapshot_[deviceId];
        // On failure the slot is freed on return, nothing is added to the list and the caller's
        // handle isn't written.
        if (MMRESULT failure = service_->Open(port.address, port.name, opened, callback, instance, *slot))
            return failure;
        inputs_.push_back(std::move(slot));
        *handle = opened;
        return MMSYSERR_NOERROR;
    }
    MMRESULT midiInPrepareHeader(HMIDIIN h, MIDIHDR* header, UINT size) override
    {
        ServiceInput* in = Find(h);
        return in ? in->Prepare(header, size) : MMSYSERR_INVALHANDLE;
    }
    MMRESULT midiInUnprepareHeader(HMIDIIN h, MIDIHDR* header, UINT size) override
    {
        ServiceInput* in = Find(h);
        return in ? in->Unprepare(header, size) : MMSYSERR_INVALHANDLE;
    }
    MMRESULT midiInAddBuffer(HMIDIIN h, MIDIHDR* header, UINT size) override
    {
        ServiceInput* in = Find(h);
        return in ? in->AddBuffer(header, size) : MMSYSERR_INVALHANDLE;
    }
    MMRESULT midiInStart(HMIDIIN h) override
    {
        ServiceInput* in = Find(h);
        return in ? in->Start() : MMSYSERR_INVALHANDLE;
    }
    MMRESULT midiInStop(HMIDIIN h) override
    {
        ServiceInput* in = Find(h);
        return in ? in->Stop() : MMSYSERR_INVALHANDLE;
    }
    MMRESULT midiInReset(HMIDIIN h) override
    {
        ServiceInput* in = Find(h);
        return in ? in->Reset() : MMSYSERR_INVALHANDLE;
    }
    MMRESULT midiInClose(HMIDIIN h) override
    {
        ServiceInput* in = Find(h);
        if (in == nullptr)
            return MMSYSERR_INVALHANDLE;
        // A refused close leaves the input in the list, so the handle still works and the caller
        // can close it again later.
        if (MMRESULT refused = in->Close())
            return refused;
        // Frees the input and its slot together; from here on Find no longer knows the handle.
        std::erase_if(inputs_, [h](const auto& slot) { return reinterpret_cast<HMIDIIN>(slot.get()) == h; });
        return MMSYSERR_NOERROR;
    }
    MMRESULT midiInGetErrorText(MMRESULT code, char* text, UINT textSize) override
    {
        const std::string message = "error " + std::to_string(code);
        if (text == nullptr || textSize == 0)
            return MMSYSERR_INVALPARAM;
        // strncpy writes no terminator when the text fills the space, so the last byte is set by
        // hand. With a textSize of 4, "error 5" becomes "err".
        std::strncpy(text, message.c_str(), textSize - 1);
        text[textSize - 1] = '\0';
        return MMSYSERR_NOERROR;
    }

    const std::vector<PortRecord>& Snapshot() const { return snapshot_; }

private:
    // Compares addresses and never follows the handle it is given, so an unknown or closed one
    // gives null, which the callers turn into MMSYSERR_INVALHANDLE.
    ServiceInput* Find(HMIDIIN h)
    {
        for (auto& slot : inputs_)
            if (reinterpret_cast<HMIDIIN>(slot.get()) == h)
                return slot->get();
        return nullptr;
    }

    std::unique_ptr<MidiService> service_;
    std::vector<PortRecord> snapshot_;
    // Two levels of ownership: the outer pointer keeps the slot's address, which is the handle,
    // fixed; the inner one owns the input.
    std::vector<std::unique_ptr<std::unique_ptr<ServiceInput>>> inputs_;
};
