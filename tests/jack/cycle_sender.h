// A JACK client of the test program itself with one MIDI output port, "out",
// that sends one message in every cycle while told to: a keyboard that never
// pauses, or another client mixing into our port, at the test's command.
// Its port can go and come back, and the client can close, while the server
// runs.
#pragma once

#include "platform/mm_types.h"

#include <jack/jack.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>

class CycleSender {
public:
    // Opens client name, registers its port and activates it.
    explicit CycleSender(const std::string& name);
    ~CycleSender();
    CycleSender(const CycleSender&) = delete;
    CycleSender& operator=(const CycleSender&) = delete;

    bool Open() const noexcept { return client_ != nullptr; }
    std::string PortName() const { return name_ + ":" + shortName_; }
    jack_client_t* Client() const noexcept { return client_; }

    // From the next cycle on, every cycle carries message (one to three
    // bytes, winmm's packing: low byte first); 0 sends nothing. Counting
    // starts again.
    void Send(DWORD message) noexcept;
    // Waits until cycles cycles carried the message; whether they did.
    bool WaitCarried(unsigned long cycles, std::chrono::milliseconds timeout = std::chrono::seconds(10));

    bool ConnectTo(const std::string& destination);
    void UnregisterPort();
    // As a program renames its port (a DAW track renamed): the same port.
    bool RenamePort(const std::string& shortName);
    bool RegisterPort();
    void Close();

private:
    static int OnProcess(jack_nframes_t frames, void* self) noexcept;

    const std::string name_;
    std::string shortName_ = "out";
    jack_client_t* client_ = nullptr;
    // The test thread changes the port under it; the process thread only
    // tries it and skips a cycle it can't have.
    std::mutex portLock_;
    jack_port_t* port_ = nullptr;
    std::atomic<DWORD> message_{0};
    std::atomic<unsigned long> carried_{0};
};
