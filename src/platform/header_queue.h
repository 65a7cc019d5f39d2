// The system-exclusive input headers of one open input, shared by the inputs
// that emulate winmm on Linux (JACK, the ALSA sequencer).
//
// HeaderQueue: the GUI thread adds headers, the delivery thread takes them, and
// neither locks or allocates. The queue links the headers through their own
// lpNext, as winmm does.
//
// SysexAssembler: the delivery side. It spreads a system-exclusive message
// over the queued headers and hands each back through the callback: when it is
// full, at F7, when a status byte interrupts the message (what was gathered,
// then the new message goes on as usual), and at Stop or Reset with what it
// holds. Deliver is the rule for one event as a service hands it over (JACK's
// events, the pieces of RtMidi's messages and of the ALSA sequencer's).
//
// A message ends at its F7, at an interruption (a status byte, a loss the
// driver knows of, the device gone) and at Stop or Reset; nothing after that
// point belongs to it, so a later continuation is no message (MIM_ERROR) and
// never joins the next one. Bytes that find no free header are lost, and so
// is the rest of their message: the count goes to the callback as
// MIM_KEYTRACE_SYSEXLOST when the message ends.
//
// Threads: Add and Queued are the producer's (any one thread at a time). Take
// and everything of SysexAssembler are the consumer's: the delivery thread
// while delivery is enabled, the GUI thread once the input has made sure that
// the delivery thread is out (Stop, Reset). The hand-over between the two
// consumers must order their accesses (the inputs use seq_cst flags).
#pragma once

#include "mm_types.h"

#include <atomic>
#include <cstddef>

class HeaderQueue {
public:
    HeaderQueue() noexcept;
    HeaderQueue(const HeaderQueue&) = delete;
    HeaderQueue& operator=(const HeaderQueue&) = delete;

    // winmm's checks (prepared, not queued already), then appended.
    MMRESULT Add(MIDIHDR* header, UINT headerSize) noexcept;
    // The oldest added header, or null when none is waiting.
    MIDIHDR* Take() noexcept;
    // Headers added and not yet handed back (the one being filled included).
    std::size_t Queued() const noexcept { return queued_.load(std::memory_order_seq_cst); }
    // Called by the consumer when it hands a taken header back.
    void Returned() noexcept { queued_.fetch_sub(1, std::memory_order_seq_cst); }

private:
    void Push(MIDIHDR* header) noexcept;

    // An intrusive queue after D. Vyukov: head_ is where the producer links,
    // tail_ where the consumer takes; stub_ keeps it never empty, so that
    // neither end ever needs the other's pointer.
    MIDIHDR stub_{};
    std::atomic<MIDIHDR*> head_;
    MIDIHDR* tail_;
    std::atomic<std::size_t> queued_{0};
};

class SysexAssembler {
public:
    SysexAssembler(HeaderQueue& queue, MidiInProc callback, HMIDIIN handle, DWORD_PTR instance) noexcept
        : queue_(queue), callback_(callback), handle_(handle), instance_(instance)
    {
    }

    // Whether byte begins a message that ends a system-exclusive one (a status
    // byte other than the real-time ones, which may come in the middle).
    static bool Interrupts(unsigned char byte) noexcept { return byte >= 0x80 && byte < 0xF8; }
    // Whether a system-exclusive message is under way (began, not yet ended).
    bool InMessage() const noexcept { return inMessage_; }

    // The bytes of one message or part of one, as the service delivers them.
    // A part starting with F0 begins a message, a part starting with a data
    // byte or F7 continues the one under way; a part starting with any other
    // status byte isn't system-exclusive (call Interrupt first).
    void Feed(const unsigned char* bytes, std::size_t size, DWORD timeStamp) noexcept;
    // One event as its service hands it over: a short message, which ends a
    // system-exclusive one under way, or a part of a system-exclusive message
    // (one that starts with F0, or data bytes or F7 while one is under way).
    // An event that is neither (a data byte or an F7 with no message before
    // it, or more than three bytes) is no MIDI message: MIM_ERROR, as winmm
    // reports such input.
    void Deliver(const unsigned char* bytes, std::size_t size, DWORD timeStamp) noexcept;
    // A status byte arrived, or input was lost: the message under way is
    // handed back, incomplete, and ends.
    void Interrupt(DWORD timeStamp) noexcept;
    // Stop, Reset: the header being filled goes back with what it holds, as
    // winmm hands it back, and the message under way ends.
    void Flush(DWORD timeStamp) noexcept;

private:
    void HandBack(UINT message, DWORD timeStamp) noexcept;
    // The message under way ends; bytes of it that found no header are said.
    void End() noexcept;

    HeaderQueue& queue_;
    const MidiInProc callback_;
    const HMIDIIN handle_;
    const DWORD_PTR instance_;
    MIDIHDR* filling_ = nullptr;
    bool inMessage_ = false;
    // Bytes of the message under way that found no header; once there are
    // any, the rest of the message is counted here too.
    DWORD lostBytes_ = 0;
};
