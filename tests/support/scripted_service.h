// MIDI services for the service driver's tests: ports as the test sets them,
// inputs that log their calls (or keep winmm's header rules and deliver when
// told), and a run loop that lists, opens and starts run, as CoreMIDI runs the
// caller's under RtMidi, so that a test can come back into the driver from
// inside its own calls.
#pragma once

#include "platform/input_header.h"
#include "platform/midi_service.h"

#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

// The calls the inputs and opens were given, as "call address".
struct ServiceLog {
    std::vector<std::string> calls;
};

class ScriptedService;

class ScriptedInput : public ServiceInput {
public:
    ScriptedInput(std::string address, ServiceLog& log, ScriptedService& service)
        : address_(std::move(address)), log_(log), service_(service)
    {
    }
    ~ScriptedInput() override;
    MMRESULT Prepare(MIDIHDR*, UINT) noexcept override { return Note("prepare"); }
    MMRESULT Unprepare(MIDIHDR*, UINT) noexcept override { return Note("unprepare"); }
    MMRESULT AddBuffer(MIDIHDR*, UINT) noexcept override { return Note("add"); }
    MMRESULT Start() noexcept override;
    MMRESULT Stop() noexcept override { return Note("stop"); }
    MMRESULT Reset() noexcept override { return Note("reset"); }
    MMRESULT Close() noexcept override { return Note("close"); }

    MMRESULT closeAnswer = MMSYSERR_NOERROR;

protected:
    MMRESULT Note(const char* call) noexcept
    {
        log_.calls.push_back(std::string(call) + " " + address_);
        return std::string(call) == "close" ? closeAnswer : MMSYSERR_NOERROR;
    }

private:
    std::string address_;
    ServiceLog& log_;
    ScriptedService& service_;
    bool starting_ = false;
};

// An input that keeps winmm's header rules and delivers when told, on the
// caller's thread, as RtMidi's thread would.
class DeliveringInput : public ScriptedInput {
public:
    DeliveringInput(std::string address, ServiceLog& log, ScriptedService& service, HMIDIIN handle, MidiInProc callback,
                    DWORD_PTR instance)
        : ScriptedInput(std::move(address), log, service), handle_(handle), callback_(callback), instance_(instance)
    {
    }
    MMRESULT Prepare(MIDIHDR* header, UINT size) noexcept override { return PrepareInputHeader(header, size); }
    MMRESULT Unprepare(MIDIHDR* header, UINT size) noexcept override { return UnprepareInputHeader(header, size); }
    MMRESULT AddBuffer(MIDIHDR* header, UINT size) noexcept override
    {
        const MMRESULT refused = QueueInputHeader(header, size);
        if (refused == MMSYSERR_NOERROR)
            queued_.push_back(header);
        return refused;
    }
    MMRESULT Reset() noexcept override
    {
        for (; !queued_.empty(); queued_.pop_front()) {
            FillInputHeader(queued_.front(), nullptr, 0);
            callback_(handle_, MIM_LONGDATA, instance_, reinterpret_cast<DWORD_PTR>(queued_.front()), 0);
        }
        return Note("reset");
    }
    MMRESULT Close() noexcept override { return queued_.empty() ? Note("close") : MIDIERR_STILLPLAYING; }

    // A short message, or a system-exclusive block into the oldest queued
    // buffer; false when no buffer is queued for the block.
    bool Send(const std::vector<unsigned char>& bytes)
    {
        if (bytes[0] != 0xF0) {
            DWORD packed = 0;
            for (std::size_t i = 0; i < bytes.size(); ++i)
                packed |= static_cast<DWORD>(bytes[i]) << (8 * i);
            callback_(handle_, MIM_DATA, instance_, packed, 0);
            return true;
        }
        if (queued_.empty())
            return false;
        MIDIHDR* header = queued_.front();
        queued_.pop_front();
        FillInputHeader(header, bytes.data(), bytes.size());
        callback_(handle_, MIM_LONGDATA, instance_, reinterpret_cast<DWORD_PTR>(header), 0);
        return true;
    }
    std::size_t Queued() const { return queued_.size(); }

private:
    const HMIDIIN handle_;
    const MidiInProc callback_;
    const DWORD_PTR instance_;
    std::deque<MIDIHDR*> queued_;
};

class ScriptedService : public MidiService {
public:
    explicit ScriptedService(ServiceLog& log) : log_(log) {}

    bool ListPorts(std::vector<PortRecord>& ports) noexcept override
    {
        if (!present)
            return false;
        ports = this->ports;
        RunLoop();
        return true;
    }
    MMRESULT Open(const std::string& address, const std::string& name, HMIDIIN handle, MidiInProc callback,
                  DWORD_PTR instance, std::unique_ptr<ServiceInput>& input) noexcept override
    {
        RunLoop();
        for (const PortRecord& port : ports) {
            if (port.address == address && port.name == name) {
                log_.calls.push_back("open " + address);
                std::unique_ptr<ScriptedInput> opened;
                if (delivering)
                    opened = std::make_unique<DeliveringInput>(address, log_, *this, handle, callback, instance);
                else
                    opened = std::make_unique<ScriptedInput>(address, log_, *this);
                lastOpened = opened.get();
                input = std::move(opened);
                return MMSYSERR_NOERROR;
            }
        }
        return MIDIERR_NODEVICE;
    }

    // What CoreMIDI's run loop would let happen inside a list, an open or a
    // start; not itself entered again.
    void RunLoop()
    {
        if (!runLoop || looping_)
            return;
        looping_ = true;
        runLoop();
        looping_ = false;
    }

    bool present = true;
    bool delivering = false;
    std::vector<PortRecord> ports;
    ScriptedInput* lastOpened = nullptr;
    std::function<void()> runLoop;
    // Set when an input is destroyed while its own start still runs.
    bool destroyedWhileStarting = false;

private:
    ServiceLog& log_;
    bool looping_ = false;
};

PortRecord Port(PortSource source, const std::string& address, const std::string& name, bool hardware = false);
