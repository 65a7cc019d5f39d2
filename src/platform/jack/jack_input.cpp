#include "jack_input.h"

#include "jack_service.h"

#include "platform/input_header.h"

#include <chrono>
#include <cstring>

namespace {

constexpr const char* kPortName = "midi_in";
// How soon the guard looks again at a connection it has undone.
constexpr auto kLookAgain = std::chrono::milliseconds(2);
// How long the guard lets a connection stand before it first looks. PipeWire's
// libjack ends the connecting client (its shutdown callback, as if the server
// had gone) when the new link is removed before that client's jack_connect has
// returned: the link's last request then meets a link the server no longer
// knows. Undoing at once would take down the other program; its messages
// are not delivered meanwhile.
constexpr auto kLetConnectFinish = std::chrono::milliseconds(100);
// How long a server's end waits for the process thread to leave its last
// cycle.
constexpr auto kLastCycleEnds = std::chrono::milliseconds(200);

}  // namespace

JackInput::JackInput(std::string source, HMIDIIN handle, MidiInProc callback, DWORD_PTR instance)
    : source_(std::move(source)),
      handle_(handle),
      callback_(callback),
      instance_(instance),
      reader_(headers_, callback, handle, instance)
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
        slot_ = OpenJackClient(JackClientName(""), &JackInput::OnServerGone, this);
    } catch (...) {
        slot_.reset();
    }
    if (!slot_)
        return MMSYSERR_NODRIVER;
    jack_client_t* client = slot_->client;
    client_ = client;
    port_ = jack_port_register(client, kPortName, JACK_DEFAULT_MIDI_TYPE, JackPortIsInput, 0);
    if (port_ == nullptr)
        return MMSYSERR_ERROR;
    slot_->port = port_;
    // What the callbacks compare is in place before they are set: libjack
    // may call them as soon as they are, before the client is active.
    sourcePort_ = jack_port_by_name(client, source_.c_str());
    if (sourcePort_ == nullptr)
        return MIDIERR_NODEVICE;
    try {
        portName_ = jack_port_name(port_);
    } catch (...) {
        return MMSYSERR_NOMEM;
    }
    // The notifications reach us through the slot (SlotOwner): they may come
    // until the client's close has ended, which may be after we have gone.
    void* const slot = slot_.get();
    if (jack_set_process_callback(client, &JackInput::OnProcess, this) != 0 ||
        jack_set_port_connect_callback(client, &JackInput::OnConnect, slot) != 0 ||
        jack_set_port_registration_callback(client, &JackInput::OnPortRegistration, slot) != 0 ||
        jack_set_client_registration_callback(client, &JackInput::OnClientRegistration, slot) != 0 ||
        jack_set_buffer_size_callback(client, &JackInput::OnBufferSize, slot) != 0)
        return MMSYSERR_ERROR;
    sampleRate_ = jack_get_sample_rate(client);  // 0 if unknown: Restart stands in for it
    try {
        // Room for a whole port buffer, taken here: the process thread may
        // not allocate.
        std::size_t room = jack_port_type_get_buffer_size(client, JACK_DEFAULT_MIDI_TYPE);
        if (room == 0)
            room = 32768;
        reader_.Reserve(room);
        guard_ = std::thread([this] { Guard(); });
    } catch (...) {
        return MMSYSERR_NOMEM;
    }
    if (jack_activate(client) != 0)
        return MMSYSERR_ERROR;
    // By full name: the port is the one listed, or the open fails. A
    // connection the server accepted counts as made: PipeWire's libjack shows
    // it to its clients only a little later, and asking now would find none.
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
    if (slot_) {
        ForgetDeath(*slot_);
        CloseJackClient(slot_);
    }
    // libjack calls nothing of ours any more: the client is closed, or its
    // server gone (the close may still be under way on the closing thread,
    // and nothing else then orders the callbacks' last stores before this
    // object goes). Each store there is release or seq_cst; these loads
    // read the last.
    periodChanges_.load(std::memory_order_acquire);
    sourceGone_.load(std::memory_order_acquire);
    sourceIdKnown_.load(std::memory_order_acquire);
    foreignSeen_.load(std::memory_order_acquire);
    // No cycle runs after the close (or, with the server gone, at all). JACK2
    // ends the process thread by cancelling it, at any instruction, also
    // between Process's two stores: the flag would then say busy for ever,
    // and the destructor's Disable would wait for it for ever.
    busy_.store(false, std::memory_order_seq_cst);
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

MMRESULT JackInput::Start() noexcept
{
    const std::lock_guard producer(producer_);
    std::lock_guard lock(JackLock());
    jack_client_t* client = slot_ ? LiveClient(*slot_) : nullptr;
    // A device that went away (or whose server did) can't be started.
    if (client == nullptr || SourceGone() || SourceLeft(client))
        return MIDIERR_NODEVICE;
    if (!started_) {
        started_ = true;
        reader_.Restart(jack_frame_time(client), sampleRate_);
        enabled_.store(true, std::memory_order_seq_cst);
    }
    return MMSYSERR_NOERROR;
}

MMRESULT JackInput::Stop() noexcept
{
    const std::lock_guard producer(producer_);
    StopHeld();
    return MMSYSERR_NOERROR;
}

void JackInput::StopHeld() noexcept
{
    Disable();
    if (started_) {
        std::lock_guard lock(JackLock());
        jack_client_t* client = slot_ ? LiveClient(*slot_) : nullptr;
        reader_.Flush(client != nullptr ? reader_.StampAt(jack_frame_time(client)) : 0);
    }
    started_ = false;
}

MMRESULT JackInput::Reset() noexcept
{
    const std::lock_guard producer(producer_);
    StopHeld();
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
    {
        const std::lock_guard producer(producer_);
        if (headers_.Queued() != 0)
            return MIDIERR_STILLPLAYING;
        Disable();
        started_ = false;
        closing_ = true;
    }
    // Not under producer_: Shut waits for the guard, which may want it.
    Shut();
    return MMSYSERR_NOERROR;
}

void JackInput::OnServerGone(void* self) noexcept
{
    auto* input = static_cast<JackInput*>(self);
    {
        std::lock_guard lock(input->guardMutex_);
        input->guardServerGone_ = true;
    }
    input->guardWake_.notify_all();
}

void JackInput::ReportServerGone() noexcept
{
    const std::lock_guard producer(producer_);
    if (!started_ || closing_)
        return;
    // The process thread runs no more cycles once the server is gone, but may
    // not have left the last one: JACK2 can cancel it inside one, and its
    // flag then stays set. A cycle takes milliseconds; this waits longer.
    enabled_.store(false, std::memory_order_seq_cst);
    const auto deadline = std::chrono::steady_clock::now() + kLastCycleEnds;
    while (busy_.load(std::memory_order_seq_cst) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
    reader_.ServerGone();
}

// --- connections --------------------------------------------------------------

void JackInput::OnConnect(jack_port_id_t a, jack_port_id_t b, int connected, void* slot) noexcept
{
    // On JACK's notification thread, which may not change the graph: the
    // flag keeps the process thread from delivering until the guard has
    // undone the connection.
    if (!connected)
        return;
    const SlotOwner owner(slot);
    auto* input = static_cast<JackInput*>(owner.Get());
    if (input == nullptr)
        return;
    // Our own connection: from now on the source is known by its id. The id
    // is stored before the flag that says it is there (both seq_cst).
    if (!input->sourceIdKnown_.load(std::memory_order_seq_cst) && input->sourcePort_ != nullptr &&
        jack_port_by_id(input->client_, a) == input->sourcePort_ &&
        jack_port_by_id(input->client_, b) == input->port_) {
        input->sourceId_.store(a, std::memory_order_seq_cst);
        input->sourceIdKnown_.store(true, std::memory_order_seq_cst);
    }
    if (input->Foreign(a, b))
        input->foreignSeen_.fetch_add(1, std::memory_order_seq_cst);
    {
        std::lock_guard lock(input->guardMutex_);
        input->guardCheck_ = true;
    }
    input->guardWake_.notify_all();
}

bool JackInput::Foreign(jack_port_id_t a, jack_port_id_t b) const noexcept
{
    // A port that can't be found any more mixes nothing in. Ports are
    // compared as libjack hands them out (the same object for the same port,
    // by name or by id), not by name: the source may have been renamed.
    const jack_port_t* from = jack_port_by_id(client_, a);
    const jack_port_t* to = jack_port_by_id(client_, b);
    if (from == nullptr || to == nullptr || to != port_)
        return false;
    return from != sourcePort_;
}

bool JackInput::SourceGone() noexcept
{
    // Known by its id, the source goes only with that id's unregistration
    // (OnPortRegistration). Before that, by its name: a port that comes back
    // under the name is another device's.
    if (!sourceGone_.load(std::memory_order_seq_cst) && !sourceIdKnown_.load(std::memory_order_seq_cst) &&
        jack_port_by_name(client_, source_.c_str()) != sourcePort_)
        sourceGone_.store(true, std::memory_order_seq_cst);
    return sourceGone_.load(std::memory_order_seq_cst);
}

void JackInput::OnPortRegistration(jack_port_id_t id, int registered, void* slot) noexcept
{
    // On JACK's notification thread. libjacks differ in what a port looks
    // like while it is being removed: JACK2's no longer finds it by name (nor,
    // once gone, by its id), PipeWire's still finds it by name but says by
    // its id which port is going. Known by its id, the source is only said
    // to be leaving: PipeWire 1.x's libjack also unregisters the ports of a
    // client whose node stops running for a moment (a quantum change) and
    // registers them again under the same id, its links standing. The guard
    // tells the two apart by our link to it (SourceLeft).
    const SlotOwner owner(slot);
    auto* input = static_cast<JackInput*>(owner.Get());
    if (input == nullptr)
        return;
    if (input->sourceIdKnown_.load(std::memory_order_seq_cst)) {
        if (id != input->sourceId_.load(std::memory_order_seq_cst))
            return;
        // Counted, not flagged: the guard settles what it counted, and an
        // unregistration counted after its look stays open.
        (registered ? input->sourceRegistrations_ : input->sourceUnregistrations_)
            .fetch_add(1, std::memory_order_seq_cst);
        {
            std::lock_guard lock(input->guardMutex_);
            input->guardSourceLeaving_ = true;
        }
        input->guardWake_.notify_all();
        return;
    }
    if (registered)
        return;
    if (input->client_ != nullptr && jack_port_by_id(input->client_, id) == input->sourcePort_ &&
        input->sourcePort_ != nullptr)
        input->sourceGone_.store(true, std::memory_order_seq_cst);
    input->SourceGone();
}

bool JackInput::IsSource(jack_client_t* client, const char* name) const noexcept
{
    // By the port, not its name: a renamed source is still the source. But
    // PipeWire 1.x's libjack finds no port by name while it hides it, though
    // it lists it among our connections: then by the source's name of now.
    const jack_port_t* port = jack_port_by_name(client, name);
    if (port != nullptr)
        return port == sourcePort_;
    const char* sourceName = jack_port_name(sourcePort_);
    return sourceName != nullptr && std::strcmp(name, sourceName) == 0;
}

bool JackInput::SourceLeaving() const noexcept
{
    return sourceUnregistrations_.load(std::memory_order_seq_cst) != sourceSettled_.load(std::memory_order_seq_cst);
}

bool JackInput::SourceLeft(jack_client_t* client) noexcept
{
    // A source that was unregistered has gone once our link to it has: every
    // libjack removes a port's links before it says the port is gone, though
    // JACK2 may show them until the next cycle. A link that stands is a port
    // PipeWire only hides for a while; it is settled once the port is back.
    // The registrations are read before the unregistrations: each follows
    // one, so as many mean every unregistration read was followed.
    if (sourceGone_.load(std::memory_order_seq_cst))
        return true;
    const std::uint32_t registrations = sourceRegistrations_.load(std::memory_order_seq_cst);
    const std::uint32_t unregistrations = sourceUnregistrations_.load(std::memory_order_seq_cst);
    if (unregistrations == sourceSettled_.load(std::memory_order_seq_cst))
        return false;
    bool linked = false;
    if (const char** connections = jack_port_get_all_connections(client, port_)) {
        for (const char** other = connections; *other != nullptr && !linked; ++other)
            linked = IsSource(client, *other);
        jack_free(connections);
    }
    if (!linked) {
        sourceGone_.store(true, std::memory_order_seq_cst);
        return true;
    }
    if (static_cast<std::int32_t>(registrations - unregistrations) >= 0)
        sourceSettled_.store(unregistrations, std::memory_order_seq_cst);
    return false;
}

void JackInput::OnClientRegistration(const char* name, int registered, void* slot) noexcept
{
    // Ports are named "client:port", and the port part may hold colons too.
    const SlotOwner owner(slot);
    auto* input = static_cast<JackInput*>(owner.Get());
    if (input == nullptr)
        return;
    const std::size_t length = std::strlen(name);
    if (!registered && input->source_.size() > length && input->source_.compare(0, length, name) == 0 &&
        input->source_[length] == ':')
        input->sourceGone_.store(true, std::memory_order_seq_cst);
}

void JackInput::Guard() noexcept
{
    bool again = false;
    for (;;) {
        {
            std::unique_lock wait(guardMutex_);
            const auto woken = [this] { return guardCheck_ || guardEnd_ || guardServerGone_ || guardSourceLeaving_; };
            // An undone connection may still show for a while (JACK2 shows
            // the graph of the running cycle, PipeWire takes its time), and
            // so may the link of a source that left: look again soon,
            // whether or not anything wakes us.
            if (again || SourceLeaving())
                guardWake_.wait_for(wait, kLookAgain, woken);
            else
                guardWake_.wait(wait, woken);
            guardSourceLeaving_ = false;
            // Each connection made gets its time before the look, counted
            // from the last one seen.
            while (guardCheck_ && !guardEnd_) {
                guardCheck_ = false;
                guardWake_.wait_for(wait, kLetConnectFinish,
                                    [this] { return guardCheck_ || guardEnd_ || guardServerGone_; });
            }
            if (guardEnd_)
                return;
            if (guardServerGone_) {
                guardServerGone_ = false;
                wait.unlock();
                ReportServerGone();
                continue;
            }
        }
        {
            std::lock_guard lock(JackLock());
            if (jack_client_t* client = slot_ ? LiveClient(*slot_) : nullptr)
                SourceLeft(client);
        }
        const std::uint32_t seen = foreignSeen_.load(std::memory_order_seq_cst);
        again = !UndoForeignConnections();
        if (!again)
            foreignUndone_.store(seen, std::memory_order_seq_cst);
    }
}

bool JackInput::UndoForeignConnections() noexcept
{
    std::lock_guard lock(JackLock());
    jack_client_t* client = slot_ ? LiveClient(*slot_) : nullptr;
    if (client == nullptr)
        return true;  // no server: no cycle either
    const char** connections = jack_port_get_all_connections(client, port_);
    if (connections == nullptr)
        return true;
    bool none = true;
    for (const char** other = connections; *other != nullptr; ++other) {
        if (!IsSource(client, *other)) {
            none = false;
            jack_disconnect(client, *other, portName_.c_str());
        }
    }
    jack_free(connections);
    return none;
}

int JackInput::OnBufferSize(jack_nframes_t, void* slot) noexcept
{
    // JACK2 calls it before the first cycle at the new period, on another
    // thread; release pairs with the process thread's acquire, though the
    // count carries nothing else.
    const SlotOwner owner(slot);
    if (auto* input = static_cast<JackInput*>(owner.Get()))
        input->periodChanges_.fetch_add(1, std::memory_order_release);
    return 0;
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
    const std::uint32_t periodChanges = periodChanges_.load(std::memory_order_acquire);
    const bool periodChanged = periodChanges != periodChangesSeen_;
    periodChangesSeen_ = periodChanges;
    if (enabled_.load(std::memory_order_seq_cst)) {
        // Another client's connection mixes its messages into our buffer from
        // the cycle it is made in. The connect callback flags it at once, but
        // JACK runs that callback on another thread after making the
        // connection, so the cycle or so in between may still hand on
        // another client's messages: a window this can't close without asking
        // about connections here, and that takes a lock on PipeWire. The
        // undone count is read first: it never runs ahead of the seen one.
        const bool foreign = foreignUndone_.load(std::memory_order_seq_cst) !=
                             foreignSeen_.load(std::memory_order_seq_cst);
        reader_.Cycle(client_, port_, frames, foreign, sourceGone_.load(std::memory_order_seq_cst), periodChanged);
    }
    busy_.store(false, std::memory_order_seq_cst);
}
