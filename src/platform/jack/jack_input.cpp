#include "jack_input.h"

#include "jack_service.h"

#include "platform/input_header.h"

#include <jack/midiport.h>

#include <cstdint>
#include <cstring>

namespace {

constexpr const char* kPortName = "midi_in";

}  // namespace

JackInput::JackInput(std::string source, HMIDIIN handle, MidiInProc callback, DWORD_PTR instance)
    : source_(std::move(source)),
      handle_(handle),
      callback_(callback),
      instance_(instance),
      sysex_(headers_, callback, handle, instance)
{
}

JackInput::~JackInput()
{
    Disable();
    Shut();
}

MMRESULT JackInput::Connect() noexcept
{
    const MMRESULT result = ConnectUnderLock();
    // Undone outside the JACK lock, as Shut does it: once the client is
    // active, a connection anywhere in the graph wakes the guard, which then
    // waits for that lock, and it has to end before the client is closed.
    if (result != MMSYSERR_NOERROR)
        Shut();
    return result;
}

MMRESULT JackInput::ConnectUnderLock() noexcept
{
    std::lock_guard lock(JackLock());
    try {
        slot_ = OpenJackClient(JackClientName(""));
    } catch (...) {
        slot_.reset();
    }
    if (!slot_)
        return MMSYSERR_NODRIVER;
    jack_client_t* client = slot_->client;
    client_ = client;
    port_ = jack_port_register(client, kPortName, JACK_DEFAULT_MIDI_TYPE, JackPortIsInput, 0);
    if (port_ == nullptr || jack_set_process_callback(client, &JackInput::OnProcess, this) != 0 ||
        jack_set_port_connect_callback(client, &JackInput::OnConnect, this) != 0)
        return MMSYSERR_ERROR;
    sampleRate_ = jack_get_sample_rate(client);
    if (sampleRate_ == 0)
        sampleRate_ = 48000;
    try {
        // A port buffer holds at most its size in bytes, and every event
        // takes more than one byte of it.
        std::size_t room = jack_port_type_get_buffer_size(client, JACK_DEFAULT_MIDI_TYPE);
        if (room == 0)
            room = 32768;
        copiedBytes_.resize(room);
        copied_.resize(room / 2 + 1);
        portName_ = jack_port_name(port_);
        guard_ = std::thread([this] { Guard(); });
    } catch (...) {
        return MMSYSERR_NOMEM;
    }
    if (jack_activate(client) != 0)
        return MMSYSERR_ERROR;
    // By full name: the port is the one listed, or the open fails.
    const int connected = jack_connect(client, source_.c_str(), portName_.c_str());
    if (connected != 0 && connected != EEXIST)
        return MIDIERR_NODEVICE;
    return MMSYSERR_NOERROR;
}

void JackInput::EndGuard() noexcept
{
    {
        std::lock_guard lock(guardMutex_);
        guardEnd_ = true;
    }
    guardWake_.notify_all();
    if (guard_.joinable())
        guard_.join();
}

void JackInput::Shut() noexcept
{
    // The guard may be waiting for the JACK lock: it ends first.
    EndGuard();
    std::lock_guard lock(JackLock());
    if (slot_)
        CloseJackClient(*slot_);
}

// --- headers ------------------------------------------------------------------

MMRESULT JackInput::Prepare(MIDIHDR* header, UINT headerSize) noexcept
{
    return PrepareInputHeader(header, headerSize);
}

MMRESULT JackInput::Unprepare(MIDIHDR* header, UINT headerSize) noexcept
{
    return UnprepareInputHeader(header, headerSize);
}

MMRESULT JackInput::AddBuffer(MIDIHDR* header, UINT headerSize) noexcept
{
    return headers_.Add(header, headerSize);
}

// --- start, stop, reset, close ------------------------------------------------

void JackInput::Disable() noexcept
{
    enabled_.store(false, std::memory_order_seq_cst);
    // At most one process cycle.
    while (busy_.load(std::memory_order_seq_cst))
        std::this_thread::yield();
}

DWORD JackInput::StampAt(jack_nframes_t frame) const noexcept
{
    // Frame counts wrap; their difference doesn't mind. Start reads an
    // estimate of the current frame, so the first cycle after it may begin a
    // little before: such messages count as arriving at Start.
    const jack_nframes_t frames = frame - startFrame_;
    if (startFrame_ - frame < sampleRate_)
        return 0;
    return static_cast<DWORD>(static_cast<std::uint64_t>(frames) * 1000 / sampleRate_);
}

MMRESULT JackInput::Start() noexcept
{
    std::lock_guard lock(JackLock());
    jack_client_t* client = slot_ ? LiveClient(*slot_) : nullptr;
    // A device that went away (or whose server did) can't be started.
    if (client == nullptr || !jack_port_connected_to(port_, source_.c_str()))
        return MIDIERR_NODEVICE;
    if (!started_) {
        started_ = true;
        startFrame_ = jack_frame_time(client);
        enabled_.store(true, std::memory_order_seq_cst);
    }
    return MMSYSERR_NOERROR;
}

MMRESULT JackInput::Stop() noexcept
{
    Disable();
    if (started_) {
        std::lock_guard lock(JackLock());
        jack_client_t* client = slot_ ? LiveClient(*slot_) : nullptr;
        sysex_.Flush(client != nullptr ? StampAt(jack_frame_time(client)) : 0);
    }
    started_ = false;
    return MMSYSERR_NOERROR;
}

MMRESULT JackInput::Reset() noexcept
{
    Stop();
    // The process thread is out: the GUI thread is the queue's consumer now.
    while (MIDIHDR* header = headers_.Take()) {
        FillInputHeader(header, nullptr, 0);
        headers_.Returned();
        callback_(handle_, MIM_LONGDATA, instance_, reinterpret_cast<DWORD_PTR>(header), 0);
    }
    return MMSYSERR_NOERROR;
}

MMRESULT JackInput::Close() noexcept
{
    if (headers_.Queued() != 0)
        return MIDIERR_STILLPLAYING;
    Disable();
    started_ = false;
    Shut();
    return MMSYSERR_NOERROR;
}

// --- connections --------------------------------------------------------------

void JackInput::OnConnect(jack_port_id_t, jack_port_id_t, int connected, void* self) noexcept
{
    // On JACK's notification thread, which may not change the graph.
    if (!connected)
        return;
    auto* input = static_cast<JackInput*>(self);
    {
        std::lock_guard lock(input->guardMutex_);
        input->guardCheck_ = true;
    }
    input->guardWake_.notify_all();
}

void JackInput::Guard() noexcept
{
    for (;;) {
        {
            std::unique_lock wait(guardMutex_);
            guardWake_.wait(wait, [this] { return guardCheck_ || guardEnd_; });
            if (guardEnd_)
                return;
            guardCheck_ = false;
        }
        std::lock_guard lock(JackLock());
        jack_client_t* client = slot_ ? LiveClient(*slot_) : nullptr;
        if (client == nullptr)
            continue;
        const char** connections = jack_port_get_all_connections(client, port_);
        if (connections == nullptr)
            continue;
        for (const char** other = connections; *other != nullptr; ++other) {
            if (source_ != *other)
                jack_disconnect(client, *other, portName_.c_str());
        }
        jack_free(connections);
    }
}

// --- delivery, on JACK's process thread ---------------------------------------

int JackInput::OnProcess(jack_nframes_t frames, void* self) noexcept
{
    static_cast<JackInput*>(self)->Process(frames);
    return 0;
}

void JackInput::Process(jack_nframes_t frames) noexcept
{
    busy_.store(true, std::memory_order_seq_cst);
    if (!enabled_.load(std::memory_order_seq_cst)) {
        busy_.store(false, std::memory_order_seq_cst);
        return;
    }
    // Our port's buffer is the sender's own. When this cycle runs so late
    // that the server has begun the next one, the sender may be rewriting it
    // while we read: what we read may belong to the next cycle and be read
    // again then (a repeat), or be half of either. So the events are copied
    // first, and handed on only if the server had not begun the next cycle by
    // the end of the copy (the cycle's start frame, which the server sets as
    // it begins a cycle, is still ours); a late cycle's messages are lost, as
    // an xrun loses them, and never invented. A failed read ends the copy for the same reason: it
    // leaves the event as it was.
    const jack_nframes_t cycleStart = jack_last_frame_time(client_);
    void* buffer = jack_port_get_buffer(port_, frames);
    const std::uint32_t count = buffer != nullptr ? jack_midi_get_event_count(buffer) : 0;
    std::size_t events = 0;
    std::size_t used = 0;
    for (std::uint32_t i = 0; i < count && events < copied_.size(); ++i) {
        jack_midi_event_t event;
        if (jack_midi_event_get(&event, buffer, i) != 0)
            break;
        if (event.size > copiedBytes_.size() - used)
            break;
        if (event.size != 0)
            std::memcpy(copiedBytes_.data() + used, event.buffer, event.size);
        copied_[events++] = {event.time, used, event.size};
        used += event.size;
    }
    const bool late = jack_last_frame_time(client_) != cycleStart;
    if (!late) {
        for (std::size_t i = 0; i < events; ++i)
            Deliver(copiedBytes_.data() + copied_[i].offset, copied_[i].size, StampAt(cycleStart + copied_[i].time));
    }
    busy_.store(false, std::memory_order_seq_cst);
}

void JackInput::Deliver(const unsigned char* bytes, std::size_t size, DWORD timeStamp) noexcept
{
    if (size == 0 || bytes == nullptr)
        return;
    const unsigned char first = bytes[0];
    if (first == 0xF0 || (first < 0x80 && sysex_.InMessage())) {
        sysex_.Feed(bytes, size, timeStamp);
        return;
    }
    if (SysexAssembler::Interrupts(first))
        sysex_.Interrupt(timeStamp);
    DWORD packed = 0;
    const std::size_t packedSize = size < 3 ? size : 3;
    for (std::size_t i = 0; i < packedSize; ++i)
        packed |= static_cast<DWORD>(bytes[i]) << (8 * i);
    // More than three bytes that aren't system-exclusive are no MIDI message,
    // and neither is a data byte with no status before it (each JACK event
    // carries its own): winmm reports such input as MIM_ERROR, and a line
    // made of it would show a message nobody sent.
    const bool message = size <= 3 && first >= 0x80;
    callback_(handle_, message ? MIM_DATA : MIM_ERROR, instance_, packed, timeStamp);
}
