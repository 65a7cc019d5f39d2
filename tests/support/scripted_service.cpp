/*
 * Lets a test's run loop act in the middle of an input's start, and notes when that destroys the
 * input.
 */
#include "scripted_service.h"

ScriptedInput::~ScriptedInput()
{
    if (starting_)
        service_.destroyedWhileStarting = true;
}

MMRESULT ScriptedInput::Start() noexcept
{
    // Set before the loop runs, since the destructor reads it to tell a destruction from inside
    // Start.
    starting_ = true;
    service_.RunLoop();
    starting_ = false;
    // Logged after the loop, so calls made from inside it come before "start" in the log.
    return Note("start");
}

PortRecord Port(PortSource source, const std::string& address, const std::string& name, bool hardware)
{
    PortRecord port;
    port.source = source;
    port.address = address;
    port.name = name;
    port.hardware = hardware;
    return port;
}
