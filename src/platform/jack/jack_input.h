// One open JACK input: a client of our own with one MIDI input port, connected
// to the picked port by its full name, and winmm's promises kept on top of it.
//
// The process callback (JACK's realtime thread) takes no lock, allocates
// nothing and makes no system call but the callback's notification. Start,
// Stop, Reset and Close meet it through two flags: the GUI thread clears
// "enabled" and waits while "busy" is set, so once it goes on, the process
// thread is out and stays out until enabled is set again (both seq_cst: each
// side sets its own flag before reading the other's). What a cycle hands on
// is JackCycleReader's.
#pragma once

#include "jack_clients.h"
#include "jack_cycle_reader.h"

#include "platform/header_queue.h"
#include "platform/midi_service.h"

#include <jack/jack.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

class JackInput : public ServiceInput {
public:
    JackInput(std::string source, HMIDIIN handle, MidiInProc callback, DWORD_PTR instance);
    ~JackInput() override;

    // Opens the client, registers the port, activates and connects.
    MMRESULT Connect() noexcept;

    MMRESULT Prepare(MIDIHDR* header, UINT headerSize) noexcept override;
    MMRESULT Unprepare(MIDIHDR* header, UINT headerSize) noexcept override;
    MMRESULT AddBuffer(MIDIHDR* header, UINT headerSize) noexcept override;
    MMRESULT Start() noexcept override;
    MMRESULT Stop() noexcept override;
    MMRESULT Reset() noexcept override;
    MMRESULT Close() noexcept override;

private:
    // Connect's steps, under the JACK lock; a failure leaves what they made
    // to Shut.
    MMRESULT ConnectUnderLock() noexcept;
    static int OnProcess(jack_nframes_t frames, void* self) noexcept;
    // libjack's notifications, with our client's slot as their argument:
    // passed on while we own it (SlotOwner).
    static void OnConnect(jack_port_id_t a, jack_port_id_t b, int connected, void* slot) noexcept;
    static void OnPortRegistration(jack_port_id_t port, int registered, void* slot) noexcept;
    static void OnClientRegistration(const char* name, int registered, void* slot) noexcept;
    static int OnBufferSize(jack_nframes_t frames, void* slot) noexcept;
    // On libjack's thread once the server went away: wakes the guard.
    static void OnServerGone(void* self) noexcept;
    // On the guard's thread: keeps the process thread out (it runs no more)
    // and reports the device gone, once, if started.
    void ReportServerGone() noexcept;
    // Whether the source is gone: its port is no longer found under its name
    // as the port we connected to. Marks it gone when it is. Not on the
    // process thread: libjack may lock here.
    bool SourceGone() noexcept;
    // Whether the source has gone: unregistered, and our link to it gone
    // too. Marks it gone when it has. Under the JACK lock, not on the process
    // thread.
    bool SourceLeft(jack_client_t* client) noexcept;
    // Whether an unregistration of the source is not settled yet.
    bool SourceLeaving() const noexcept;
    // Whether the port of that name, one of our port's connections, is the
    // source.
    bool IsSource(jack_client_t* client, const char* name) const noexcept;
    void Process(jack_nframes_t frames) noexcept;
    // Keeps the process thread out; returns once it is.
    void Disable() noexcept;
    // Stop's work; the caller holds producer_.
    void StopHeld() noexcept;
    // Whether the connection from port a to port b is one of another
    // client's to our port.
    bool Foreign(jack_port_id_t a, jack_port_id_t b) const noexcept;
    // Undoes connections to our port from anything but the source, on a
    // thread of its own (JACK's callbacks may not change the graph), and
    // clears the foreign connection flag once a look finds none.
    void Guard() noexcept;
    // One look: undoes what it finds; whether it found nothing to undo.
    bool UndoForeignConnections() noexcept;
    void EndGuard() noexcept;
    void Shut() noexcept;

    const std::string source_;
    const HMIDIIN handle_;
    const MidiInProc callback_;
    const DWORD_PTR instance_;

    std::shared_ptr<JackClientSlot> slot_;
    jack_client_t* client_ = nullptr;  // the process thread's copy of slot_'s
    jack_port_t* port_ = nullptr;
    std::string portName_;
    jack_port_t* sourcePort_ = nullptr;
    // Set at once by the registration callbacks when the source goes away;
    // the process thread reports it and delivers nothing more.
    std::atomic<bool> sourceGone_{false};
    // The source's port id, from the connect callback of our own connection:
    // a program may rename its port (a DAW track renamed), and the port is
    // known by its id from then on. Until then, by its name.
    std::atomic<jack_port_id_t> sourceId_{0};
    std::atomic<bool> sourceIdKnown_{false};
    // The source's unregistrations and registrations as the registration
    // callback counts them, and how many unregistrations SourceLeft found
    // followed by a registration with our link standing (written under the
    // JACK lock). The source is leaving while the first and last differ.
    std::atomic<std::uint32_t> sourceUnregistrations_{0};
    std::atomic<std::uint32_t> sourceRegistrations_{0};
    std::atomic<std::uint32_t> sourceSettled_{0};
    // The foreign connection flag: set while the two differ. The connect
    // callback counts each connection of another client's to our port at
    // once; the guard, once a look at the port finds none, stores the count
    // it read before that look, so a connection counted meanwhile keeps the
    // flag set.
    std::atomic<std::uint32_t> foreignSeen_{0};
    std::atomic<std::uint32_t> foreignUndone_{0};
    jack_nframes_t sampleRate_ = 48000;
    // Counted by the buffer-size callback (not the process thread's); the
    // process thread tells the reader of each new period once.
    std::atomic<std::uint32_t> periodChanges_{0};
    std::uint32_t periodChangesSeen_ = 0;  // the process thread's

    std::atomic<bool> enabled_{false};
    std::atomic<bool> busy_{false};
    // Besides the process thread, the GUI thread (Stop, Reset) and the guard
    // (a server gone) call the callback: one at a time, under producer_, and
    // only while the process thread is kept out. It guards started_ and
    // closing_ too.
    std::mutex producer_;
    bool started_ = false;
    bool closing_ = false;
    HeaderQueue headers_;
    JackCycleReader reader_;

    std::mutex guardMutex_;
    std::condition_variable guardWake_;
    bool guardCheck_ = false;
    bool guardEnd_ = false;
    bool guardServerGone_ = false;
    bool guardSourceLeaving_ = false;
    std::thread guard_;
};
