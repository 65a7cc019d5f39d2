#include "alsa_sequencer_input.h"

#include "alsa_sequencer_service.h"
#include "platform/input_header.h"

#include <alsa/asoundlib.h>

#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace {

constexpr unsigned char kSysexStart = 0xF0;
constexpr unsigned char kSysexEnd = 0xF7;

// Events the kernel keeps for us between reads. A USB keyboard sends at most a
// few thousand messages a second; the largest pool the kernel grants (2000)
// holds more than a second of that while our reader is kept from running.
constexpr int kInputPool = 2000;

// The length of a message by its status byte; 0 for a byte that starts none.
std::size_t MessageLength(unsigned char status) noexcept
{
    if (status < 0x80)
        return 0;
    if (status < 0xF0)
        return (status & 0xE0) == 0xC0 ? 2 : 3;  // program change, channel pressure: 2
    switch (status) {
    case 0xF1:
    case 0xF3:
        return 2;
    case 0xF2:
        return 3;
    case kSysexStart:
    case kSysexEnd:
    case 0xF4:
    case 0xF5:
        return 0;
    default:
        return 1;
    }
}

}  // namespace

AlsaSequencerInput::AlsaSequencerInput(int client, int port, HMIDIIN handle, MidiInProc callback,
                                       DWORD_PTR instance) noexcept
    : client_(client),
      port_(port),
      handle_(handle),
      callback_(callback),
      instance_(instance),
      sysex_(headers_, callback, handle, instance)
{
}

AlsaSequencerInput::~AlsaSequencerInput()
{
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
    }
    StopReader();
    Release();
}

void AlsaSequencerInput::Release() noexcept
{
    if (decoder_ != nullptr)
        snd_midi_event_free(decoder_);
    decoder_ = nullptr;
    if (seq_ != nullptr)
        snd_seq_close(seq_);  // ends our client, its port and its connections
    seq_ = nullptr;
    for (int& fd : wake_) {
        if (fd >= 0)
            close(fd);
        fd = -1;
    }
}

MMRESULT AlsaSequencerInput::Connect(const std::string& expectedName) noexcept
{
    auto failWith = [this](MMRESULT code) {
        Release();
        return code;
    };
    if (snd_seq_open(&seq_, "default", SND_SEQ_OPEN_INPUT, SND_SEQ_NONBLOCK) < 0) {
        seq_ = nullptr;
        return MMSYSERR_NODRIVER;
    }
    snd_seq_set_client_name(seq_, "Keytrace");
    snd_seq_set_client_pool_input(seq_, kInputPool);
    // Writable, but not by subscription: nobody but us can connect a port to
    // it. Others can still address events to it directly; those are dropped
    // by their source.
    ownPort_ = snd_seq_create_simple_port(seq_, "Keytrace input", SND_SEQ_PORT_CAP_WRITE,
                                          SND_SEQ_PORT_TYPE_MIDI_GENERIC | SND_SEQ_PORT_TYPE_APPLICATION);
    if (ownPort_ < 0)
        return failWith(MMSYSERR_ERROR);
    if (snd_midi_event_new(16, &decoder_) < 0) {
        decoder_ = nullptr;
        return failWith(MMSYSERR_NOMEM);
    }
    // The decoder leaves out a status byte that repeats the previous one;
    // every message handed on carries its own.
    snd_midi_event_no_status(decoder_, 1);

    try {
        name_ = expectedName;
    } catch (...) {
        return failWith(MMSYSERR_NOMEM);
    }
    if (!StillThere())
        return failWith(MIDIERR_NODEVICE);
    // The announcements tell us when the port goes away.
    if (snd_seq_connect_from(seq_, ownPort_, SND_SEQ_CLIENT_SYSTEM, SND_SEQ_PORT_SYSTEM_ANNOUNCE) < 0)
        return failWith(MMSYSERR_ERROR);
    const int connected = snd_seq_connect_from(seq_, ownPort_, client_, port_);
    if (connected == -EBUSY)
        return failWith(MMSYSERR_ALLOCATED);
    if (connected < 0)
        return failWith(MIDIERR_NODEVICE);
    // The port may have been replaced by another between the look and the
    // connection: only the device that was picked is read.
    if (!StillThere())
        return failWith(MIDIERR_NODEVICE);

    if (pipe2(wake_, O_CLOEXEC | O_NONBLOCK) < 0)
        return failWith(MMSYSERR_ERROR);
    try {
        reader_ = std::thread([this] { Read(); });
    } catch (...) {
        return failWith(MMSYSERR_NOMEM);
    }
    return MMSYSERR_NOERROR;
}

bool AlsaSequencerInput::StillThere() noexcept
{
    snd_seq_port_info_t* info = nullptr;
    snd_seq_client_info_t* clientInfo = nullptr;
    snd_seq_port_info_alloca(&info);
    snd_seq_client_info_alloca(&clientInfo);
    if (snd_seq_get_any_client_info(seq_, client_, clientInfo) < 0 ||
        snd_seq_get_any_port_info(seq_, client_, port_, info) < 0)
        return false;
    try {
        return AlsaPortName(snd_seq_client_info_get_name(clientInfo), snd_seq_port_info_get_name(info)) == name_;
    } catch (...) {
        return false;
    }
}

int AlsaSequencerInput::InputPool() const noexcept
{
    snd_seq_client_pool_t* pool = nullptr;
    snd_seq_client_pool_alloca(&pool);
    if (seq_ == nullptr || snd_seq_get_client_pool(seq_, pool) < 0)
        return -1;
    return static_cast<int>(snd_seq_client_pool_get_input_pool(pool));
}

void AlsaSequencerInput::StopReader() noexcept
{
    if (!reader_.joinable())
        return;
    const char wake = 1;
    while (write(wake_[1], &wake, 1) < 0 && errno == EINTR) {
    }
    reader_.join();
}

MMRESULT AlsaSequencerInput::Close() noexcept
{
    {
        std::lock_guard lock(mutex_);
        if (headers_.Queued() != 0)
            return MIDIERR_STILLPLAYING;
        closed_ = true;
        started_ = false;
    }
    // Not under the lock: the reader may be waiting for it.
    StopReader();
    Release();
    return MMSYSERR_NOERROR;
}

// --- headers ------------------------------------------------------------------

MMRESULT AlsaSequencerInput::Prepare(MIDIHDR* header, UINT headerSize) noexcept
{
    std::lock_guard lock(mutex_);
    return PrepareInputHeader(header, headerSize);
}

MMRESULT AlsaSequencerInput::Unprepare(MIDIHDR* header, UINT headerSize) noexcept
{
    std::lock_guard lock(mutex_);
    return UnprepareInputHeader(header, headerSize);
}

MMRESULT AlsaSequencerInput::AddBuffer(MIDIHDR* header, UINT headerSize) noexcept
{
    return headers_.Add(header, headerSize);
}

// --- running ------------------------------------------------------------------

DWORD AlsaSequencerInput::Elapsed() const noexcept
{
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - startTime_);
    return static_cast<DWORD>(elapsed.count());
}

MMRESULT AlsaSequencerInput::Start() noexcept
{
    std::lock_guard lock(mutex_);
    if (gone_.load(std::memory_order_relaxed) || closed_)
        return MIDIERR_NODEVICE;
    if (!started_) {
        started_ = true;
        startTime_ = std::chrono::steady_clock::now();
    }
    return MMSYSERR_NOERROR;
}

MMRESULT AlsaSequencerInput::Stop() noexcept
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

MMRESULT AlsaSequencerInput::Reset() noexcept
{
    // The headers go back from this thread, under the lock, so they never
    // overtake or interleave with a delivery.
    std::lock_guard lock(mutex_);
    const DWORD timeStamp = started_ ? Elapsed() : 0;
    started_ = false;
    sysex_.Flush(timeStamp);
    while (MIDIHDR* header = headers_.Take()) {
        FillInputHeader(header, nullptr, 0);
        headers_.Returned();
        callback_(handle_, MIM_LONGDATA, instance_, reinterpret_cast<DWORD_PTR>(header), timeStamp);
    }
    return MMSYSERR_NOERROR;
}

// --- delivery, on the reader thread ---------------------------------------------

void AlsaSequencerInput::Read() noexcept
{
    const int count = snd_seq_poll_descriptors_count(seq_, POLLIN);
    if (count <= 0 || count > 7)
        return;
    pollfd fds[8];
    snd_seq_poll_descriptors(seq_, fds, static_cast<unsigned>(count), POLLIN);
    fds[count] = pollfd{wake_[0], POLLIN, 0};
    for (;;) {
        if (poll(fds, static_cast<nfds_t>(count + 1), -1) < 0 && errno != EINTR)
            return;
        if (fds[count].revents != 0)
            return;
        for (;;) {
            snd_seq_event_t* event = nullptr;
            const int result = snd_seq_event_input(seq_, &event);
            if (result == -ENOSPC) {
                // The kernel emptied our FIFO: the messages in it are lost,
                // and so may be the announcement that the port went away.
                lost_.fetch_add(1, std::memory_order_relaxed);
                const bool there = StillThere();
                std::lock_guard lock(mutex_);
                if (started_ && !closed_) {
                    // The rest of a message under way may have been in the
                    // FIFO: what comes next is not its continuation.
                    sysex_.Interrupt(Elapsed());
                    callback_(handle_, MIM_KEYTRACE_INPUTLOST, instance_, 0, 0);
                    if (!there && !gone_.load(std::memory_order_relaxed))
                        callback_(handle_, MIM_KEYTRACE_DEVICEGONE, instance_, 0, 0);
                }
                if (!there) {
                    gone_.store(true, std::memory_order_relaxed);
                    started_ = false;
                }
                continue;
            }
            if (result == -EAGAIN)
                break;  // all read
            if (result < 0)
                return;  // the sequencer failed us: nothing more will come
            if (event == nullptr)
                break;
            Take(*event);
        }
    }
}

void AlsaSequencerInput::Take(const snd_seq_event& event) noexcept
{
    if (event.source.client == SND_SEQ_CLIENT_SYSTEM && event.source.port == SND_SEQ_PORT_SYSTEM_ANNOUNCE) {
        const bool portGone = event.type == SND_SEQ_EVENT_PORT_EXIT && event.data.addr.client == client_ &&
                              event.data.addr.port == port_;
        const bool clientGone = event.type == SND_SEQ_EVENT_CLIENT_EXIT && event.data.addr.client == client_;
        if (portGone || clientGone) {
            // Nothing more comes from it; a number it had may be given to
            // another port, whose events must not pass as its own.
            const bool wasGone = gone_.exchange(true, std::memory_order_relaxed);
            std::lock_guard lock(mutex_);
            if (!wasGone && started_ && !closed_)
                callback_(handle_, MIM_KEYTRACE_DEVICEGONE, instance_, 0, 0);
            started_ = false;
        }
        return;
    }
    // Our port listens to the picked device only.
    if (event.source.client != client_ || event.source.port != port_ || gone_.load(std::memory_order_relaxed))
        return;

    std::lock_guard lock(mutex_);
    if (!started_ || closed_)
        return;
    const DWORD timeStamp = Elapsed();
    if (event.type == SND_SEQ_EVENT_SYSEX) {
        if ((event.flags & SND_SEQ_EVENT_LENGTH_MASK) == SND_SEQ_EVENT_LENGTH_VARIABLE)
            sysex_.Deliver(static_cast<const unsigned char*>(event.data.ext.ptr), event.data.ext.len, timeStamp);
        return;
    }
    unsigned char bytes[16];
    const long size = snd_midi_event_decode(decoder_, bytes, sizeof bytes, &event);
    if (size <= 0)
        return;  // not a MIDI message (a sequencer-only event)
    DeliverShort(bytes, static_cast<std::size_t>(size), timeStamp);
}

void AlsaSequencerInput::DeliverShort(const unsigned char* bytes, std::size_t size, DWORD timeStamp) noexcept
{
    // One event may decode to several messages (a 14-bit controller, an
    // RPN), each with its status byte.
    std::size_t offset = 0;
    while (offset < size) {
        const unsigned char status = bytes[offset];
        const std::size_t length = MessageLength(status);
        if (length == 0 || offset + length > size)
            return;
        // A status byte ends a system-exclusive message: what it gathered
        // goes back first, marked incomplete, then the new message.
        if (sysex_.InMessage() && SysexAssembler::Interrupts(status))
            sysex_.Interrupt(timeStamp);
        DWORD packed = 0;
        for (std::size_t i = 0; i < length; ++i)
            packed |= static_cast<DWORD>(bytes[offset + i]) << (8 * i);
        callback_(handle_, MIM_DATA, instance_, packed, timeStamp);
        offset += length;
    }
}
