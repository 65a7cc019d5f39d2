// One open RtMidi input: an RtMidi input object connected to one port, and the
// winmm promises kept on top of it (packing, time stamps, the header queue,
// start, stop, reset and a close after which no callback runs).
#pragma once

#include "rtmidi_ports.h"

#include "platform/header_queue.h"
#include "platform/midi_service.h"
#include "platform/mm_types.h"

#include <chrono>
#include <memory>
#include <mutex>
#include <vector>

class RtMidiInput : public ServiceInput {
public:
    // Throws std::bad_alloc.
    RtMidiInput(const RtMidiPort& port, HMIDIIN handle, MidiInProc callback, DWORD_PTR instance);
    ~RtMidiInput() override;
    RtMidiInput(const RtMidiInput&) = delete;
    RtMidiInput& operator=(const RtMidiInput&) = delete;

    // Creates the RtMidi object and connects it to the port.
    MMRESULT Connect() noexcept;

    MMRESULT Prepare(MIDIHDR* header, UINT headerSize) noexcept override;
    MMRESULT Unprepare(MIDIHDR* header, UINT headerSize) noexcept override;
    MMRESULT AddBuffer(MIDIHDR* header, UINT headerSize) noexcept override;
    MMRESULT Start() noexcept override;
    MMRESULT Stop() noexcept override;
    MMRESULT Reset() noexcept override;
    MMRESULT Close() noexcept override;

private:
    static void OnMessage(double timeStamp, std::vector<unsigned char>* message, void* self);
    void Deliver(const std::vector<unsigned char>& message) noexcept;
    // Milliseconds since Start. Caller holds mutex_.
    DWORD Elapsed() const noexcept;
    // Whether the source port, and for JACK our own port (so our client and
    // its server), are still there.
    bool ConnectionPresent() noexcept;
    // Closes the RtMidi object's port and deletes it; afterwards no delivery
    // runs.
    void Disconnect() noexcept;

    const RtMidiPort port_;
    // Unique per open, so that our port's name tells our client from any other.
    const std::string clientName_;
    const HMIDIIN handle_;
    const MidiInProc callback_;
    const DWORD_PTR instance_;
    RtMidiErrorSink errors_;
    std::unique_ptr<RtMidiIn> in_;

    // Guards everything below. The delivery thread (RtMidi's: JACK's process
    // thread, ALSA's input thread) holds it while it hands one message to the
    // callback, so start, stop, reset and close take effect between messages,
    // and the header queue and header flags change in one place at a time
    // (the queue's consumer is the delivery thread, or Stop and Reset).
    // Every hold is bounded: a few pointer moves on the caller's side, one
    // message's copy and non-blocking callback calls on the delivery side;
    // nothing waits for anything else while holding it.
    std::mutex mutex_;
    bool started_ = false;
    bool closed_ = false;
    std::chrono::steady_clock::time_point startTime_;
    HeaderQueue headers_;
    SysexAssembler sysex_;
};
