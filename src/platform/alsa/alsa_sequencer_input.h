// One open ALSA sequencer input: a sequencer client of our own with one port
// that only we can connect, fed from the picked port, and a reader thread that
// turns its events into winmm notifications (packed short messages stamped in
// ms since Start, system-exclusive data in the queued headers).
#pragma once

#include "platform/header_queue.h"
#include "platform/midi_service.h"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

struct _snd_seq;
struct snd_midi_event;
struct snd_seq_event;

class AlsaSequencerInput : public ServiceInput {
public:
    AlsaSequencerInput(int client, int port, HMIDIIN handle, MidiInProc callback, DWORD_PTR instance) noexcept;
    ~AlsaSequencerInput() override;
    AlsaSequencerInput(const AlsaSequencerInput&) = delete;
    AlsaSequencerInput& operator=(const AlsaSequencerInput&) = delete;

    // Creates our client and port, connects the picked port to it and starts
    // the reader. MIDIERR_NODEVICE when the port is gone or no longer named
    // expectedName; MMSYSERR_ALLOCATED when it refuses the connection.
    MMRESULT Connect(const std::string& expectedName) noexcept;

    MMRESULT Prepare(MIDIHDR* header, UINT headerSize) noexcept override;
    MMRESULT Unprepare(MIDIHDR* header, UINT headerSize) noexcept override;
    MMRESULT AddBuffer(MIDIHDR* header, UINT headerSize) noexcept override;
    MMRESULT Start() noexcept override;
    MMRESULT Stop() noexcept override;
    MMRESULT Reset() noexcept override;
    MMRESULT Close() noexcept override;

    // How often the sequencer emptied our input FIFO because it overflowed.
    std::uint64_t LostCount() const noexcept { return lost_.load(std::memory_order_relaxed); }
    // The events the kernel keeps for us between reads, as it granted them.
    int InputPool() const noexcept;
    // Whether the picked port has gone away.
    bool Gone() const noexcept { return gone_.load(std::memory_order_relaxed); }

private:
    void Read() noexcept;
    void Take(const snd_seq_event& event) noexcept;
    // Caller holds mutex_ for all below.
    // Caller holds mutex_.
    void DeliverShort(const unsigned char* bytes, std::size_t size, DWORD timeStamp) noexcept;
    DWORD Elapsed() const noexcept;
    void StopReader() noexcept;
    void Release() noexcept;

    // Whether the picked port is still there under the name it was opened by.
    bool StillThere() noexcept;

    const int client_;
    const int port_;
    std::string name_;
    const HMIDIIN handle_;
    const MidiInProc callback_;
    const DWORD_PTR instance_;

    _snd_seq* seq_ = nullptr;
    int ownPort_ = -1;
    snd_midi_event* decoder_ = nullptr;
    int wake_[2] = {-1, -1};
    std::thread reader_;
    std::atomic<std::uint64_t> lost_{0};
    std::atomic<bool> gone_{false};

    // Added headers: taken without a lock by whoever holds mutex_.
    HeaderQueue headers_;

    // Guards everything below. The reader holds it while it hands one event
    // to the callback, so that start, stop, reset and close take effect
    // between events, and the system-exclusive assembly is used by one thread
    // at a time (the reader, or the caller of Stop and Reset).
    // Every hold is short; nothing waits while holding it.
    std::mutex mutex_;
    bool started_ = false;
    bool closed_ = false;
    std::chrono::steady_clock::time_point startTime_;
    SysexAssembler sysex_;
};
