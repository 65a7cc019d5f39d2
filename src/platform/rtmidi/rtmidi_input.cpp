#include "rtmidi_input.h"

#include "platform/input_header.h"

#include <atomic>
#include <string>
#include <unistd.h>

namespace {

constexpr unsigned char kSysexEnd = 0xF7;
constexpr unsigned char kFirstRealTime = 0xF8;
// The name of our input port in the JACK graph ("keytrace:midi_in").
constexpr const char* kInputPortName = "midi_in";

// Where RtMidi objects whose JACK server went away are kept: never deleted,
// and reachable, because they are kept on purpose and not lost.
void Abandon(std::unique_ptr<RtMidiIn> in) noexcept
{
    static std::mutex mutex;
    static auto* abandoned = new std::vector<RtMidiIn*>;
    std::lock_guard lock(mutex);
    try {
        abandoned->push_back(in.get());
    } catch (...) {
    }
    (void)in.release();
}

std::string UniqueClientName()
{
    static std::atomic<unsigned> opened{0};
    return std::string(kRtMidiClientName) + "-" + std::to_string(getpid()) + "-" + std::to_string(++opened);
}

}  // namespace

RtMidiInput::RtMidiInput(const RtMidiPort& port, HMIDIIN handle, MidiInProc callback, DWORD_PTR instance)
    : port_(port),
      clientName_(UniqueClientName()),
      handle_(handle),
      callback_(callback),
      instance_(instance),
      sysex_(headers_, callback, handle, instance)
{
}

RtMidiInput::~RtMidiInput()
{
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
    }
    Disconnect();
}

void RtMidiInput::Disconnect() noexcept
{
    if (!in_)
        return;
    if (port_.api == RtMidi::UNIX_JACK && !RtMidiInputPortListed(port_.api, clientName_ + ":" + kInputPortName)) {
        // The JACK server went away (or was replaced) under our client. RtMidi
        // would unregister its port through that client, which libjack does
        // not survive; the client's threads ended with its server, so the
        // object is left behind, silenced, instead of being deleted.
        try {
            in_->cancelCallback();
        } catch (...) {
        }
        Abandon(std::move(in_));
        return;
    }
    // Deleting the RtMidi object closes its port and ends its delivery thread
    // (for JACK: closes the client, which waits for the process cycle).
    try {
        in_->closePort();
    } catch (...) {
    }
    in_.reset();
}

MMRESULT RtMidiInput::Connect() noexcept
{
    in_ = CreateQuietRtMidiIn(port_.api, errors_, clientName_);
    if (!in_)
        return MMSYSERR_NODRIVER;
    // The port list may have changed since it was counted: the port is looked
    // up by its name and place among ports of that name. Two cables of one
    // name are told apart by that place alone: after a replug they may come
    // back in the other order, and the entry then opens the other cable.
    // (Only a found port proves that a JACK client exists; RtMidi would
    // dereference a missing one while opening.)
    const std::optional<unsigned> number = FindRtMidiPort(*in_, port_);
    if (!number) {
        in_.reset();
        return MIDIERR_NODEVICE;
    }
    try {
        in_->setCallback(&RtMidiInput::OnMessage, this);
        in_->openPort(*number, kInputPortName);
    } catch (...) {
        errors_.Take();
        in_.reset();
        return MMSYSERR_ERROR;
    }
    if (const MMRESULT failure = errors_.Take()) {
        in_.reset();
        return failure;
    }
    return MMSYSERR_NOERROR;
}

MMRESULT RtMidiInput::Close() noexcept
{
    {
        std::lock_guard lock(mutex_);
        if (headers_.Queued() != 0)
            return MIDIERR_STILLPLAYING;
        closed_ = true;
        started_ = false;
    }
    // Not under the lock: closing waits for a delivery in flight, which may be
    // waiting for the lock.
    Disconnect();
    return MMSYSERR_NOERROR;
}

// --- headers ------------------------------------------------------------------

MMRESULT RtMidiInput::Prepare(MIDIHDR* header, UINT headerSize) noexcept
{
    std::lock_guard lock(mutex_);
    return PrepareInputHeader(header, headerSize);
}

MMRESULT RtMidiInput::Unprepare(MIDIHDR* header, UINT headerSize) noexcept
{
    std::lock_guard lock(mutex_);
    return UnprepareInputHeader(header, headerSize);
}

MMRESULT RtMidiInput::AddBuffer(MIDIHDR* header, UINT headerSize) noexcept
{
    std::lock_guard lock(mutex_);
    return headers_.Add(header, headerSize);
}

// --- running ------------------------------------------------------------------

bool RtMidiInput::ConnectionPresent() noexcept
{
    // Asked of fresh RtMidi objects: ours keeps its JACK client, which goes on
    // reporting the last graph it saw when the server has gone away.
    RtMidiErrorSink errors;
    std::unique_ptr<RtMidiIn> probe = CreateQuietRtMidiIn(port_.api, errors);
    if (!probe || !FindRtMidiPort(*probe, port_))
        return false;
    return port_.api != RtMidi::UNIX_JACK ||
           RtMidiInputPortListed(port_.api, clientName_ + ":" + kInputPortName);
}

MMRESULT RtMidiInput::Start() noexcept
{
    // A device that went away can't be started. Asked before taking the lock:
    // it talks to the MIDI service.
    if (!in_ || !ConnectionPresent())
        return MIDIERR_NODEVICE;
    std::lock_guard lock(mutex_);
    if (!started_) {
        started_ = true;
        startTime_ = std::chrono::steady_clock::now();
    }
    return MMSYSERR_NOERROR;
}

MMRESULT RtMidiInput::Stop() noexcept
{
    std::lock_guard lock(mutex_);
    if (started_) {
        // winmm hands back the buffer being filled with what it holds; the
        // empty ones stay queued. What comes after Start is a new message.
        sysex_.Flush(Elapsed());
    }
    started_ = false;
    return MMSYSERR_NOERROR;
}

MMRESULT RtMidiInput::Reset() noexcept
{
    // The returned headers go to the callback from this thread, under the
    // lock, so they never overtake or interleave with a delivery.
    std::lock_guard lock(mutex_);
    const DWORD timeStamp = started_ ? Elapsed() : 0;
    started_ = false;
    sysex_.Flush(timeStamp);
    while (MIDIHDR* header = headers_.Take()) {
        FillInputHeader(header, nullptr, 0);
        headers_.Returned();
        callback_(handle_, MIM_LONGDATA, instance_, reinterpret_cast<DWORD_PTR>(header), 0);
    }
    return MMSYSERR_NOERROR;
}

// --- delivery, on RtMidi's thread ---------------------------------------------

void RtMidiInput::OnMessage(double /*timeStamp*/, std::vector<unsigned char>* message, void* self)
{
    if (message != nullptr && self != nullptr)
        static_cast<RtMidiInput*>(self)->Deliver(*message);
}

DWORD RtMidiInput::Elapsed() const noexcept
{
    // RtMidi's own stamps are gaps between messages; winmm's count from
    // midiInStart, so the arrival is stamped here.
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - startTime_);
    return static_cast<DWORD>(elapsed.count());
}

void RtMidiInput::Deliver(const std::vector<unsigned char>& message) noexcept
{
    std::lock_guard lock(mutex_);
    if (!started_ || closed_ || message.empty())
        return;
    const DWORD timeStamp = Elapsed();
    // RtMidi keeps everything after a system-exclusive start that no F7
    // followed until something ends in F7, and hands it over as one message:
    // a device that ends a block with a status byte instead (or a cable pulled
    // mid-block) puts every later message in there too. So a message is cut
    // into the events it was made of, each status byte beginning one: F7 ends
    // the part before it, and a real-time byte is one of its own, after which
    // the block goes on.
    const unsigned char* bytes = message.data();
    std::size_t begin = 0;
    for (std::size_t i = 0; i < message.size(); ++i) {
        if (bytes[i] >= kFirstRealTime) {
            sysex_.Deliver(bytes + begin, i - begin, timeStamp);
            sysex_.Deliver(bytes + i, 1, timeStamp);
            begin = i + 1;
        } else if (bytes[i] == kSysexEnd) {
            sysex_.Deliver(bytes + begin, i + 1 - begin, timeStamp);
            begin = i + 1;
        } else if (bytes[i] >= 0x80) {
            sysex_.Deliver(bytes + begin, i - begin, timeStamp);
            begin = i;
        }
    }
    sysex_.Deliver(bytes + begin, message.size() - begin, timeStamp);
    // RtMidi hands over whole messages: a block still open at the end of one
    // is an incomplete one.
    if (sysex_.InMessage())
        sysex_.Interrupt(timeStamp);
}
