// A TMidiInput on the scripted fake driver, as the component tests build it.
#pragma once

#include "midi/midi_input.h"
#include "platform/fake/fake_driver.h"

#include <memory>
#include <string>
#include <vector>

inline std::vector<FakeDevice> ThreeDevices()
{
    return {{"USB MIDI Keyboard", 1, 101, 0x0100},
            {"Loopback", 2, 202, 0x0200},
            {"Synth Port", 3, 303, 0x0300}};
}

// The header size the component passes with every header call; the fake's
// log prints it.
inline std::string HeaderSize()
{
    return std::to_string(sizeof(MIDIHDR));
}

// "midiInAddBuffer h3 120" and the like.
inline std::string HeaderCall(const std::string& call, int header)
{
    return call + " h" + std::to_string(header) + " " + HeaderSize();
}

// The call names of a log, without arguments: for sequences where the fake's
// header numbering (by address, so reused memory may repeat a name) doesn't
// matter.
inline std::vector<std::string> CallNames(const std::vector<std::string>& calls)
{
    std::vector<std::string> names;
    for (const std::string& call : calls)
        names.push_back(call.substr(0, call.find(' ')));
    return names;
}

template <typename Driver = FakeMidiInDriver>
struct InputRig {
    Driver* fake;
    std::unique_ptr<TMidiInput> input;

    explicit InputRig(std::vector<FakeDevice> devices = ThreeDevices())
    {
        auto driver = std::make_unique<Driver>(std::move(devices));
        fake = driver.get();
        input = std::make_unique<TMidiInput>(std::move(driver));
    }

    // Delivers what the channel holds, as the GUI thread's event loop would.
    void Pump() { input->NotifyWindow().DispatchPending(); }

    // The calls made since the last look.
    std::vector<std::string> TakeCalls()
    {
        std::vector<std::string> calls = fake->Calls();
        fake->ClearCalls();
        return calls;
    }
};
