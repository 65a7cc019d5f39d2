/*
 * Hands each driver call to the target with its arguments unchanged, then reports the call's name
 * and result to the Answered hook before returning to the caller. Calls that return a result code
 * share Pass for this; the device count takes its own path.
 */
#include "forwarding_driver.h"

// Does nothing, so a derived class that only changes a call need not override it.
void ForwardingDriver::Answered(std::string_view, MMRESULT) {}

MMRESULT ForwardingDriver::Pass(std::string_view call, MMRESULT result)
{
    // The target's call was evaluated as Pass's argument, so it is over by now and whatever it
    // writes through its pointers is there for the hook to see. The hook can't change the result,
    // which was passed by value.
    Answered(call, result);
    return result;
}

UINT ForwardingDriver::midiInGetNumDevs()
{
    const UINT count = target_.midiInGetNumDevs();
    // A count of 2 sent through Pass would look like error code 2, so success is reported instead.
    Answered("midiInGetNumDevs", MMSYSERR_NOERROR);
    return count;
}

MMRESULT ForwardingDriver::midiInGetDevCaps(UINT_PTR deviceId, MidiInCaps& caps)
{
    return Pass("midiInGetDevCaps", target_.midiInGetDevCaps(deviceId, caps));
}

MMRESULT ForwardingDriver::midiInOpen(HMIDIIN* handle, UINT deviceId, MidiInProc callback, DWORD_PTR instance,
                                      DWORD flags)
{
    // The callback and its instance go to the target as they are: the target calls the component
    // directly, and incoming messages don't pass through Answered.
    return Pass("midiInOpen", target_.midiInOpen(handle, deviceId, callback, instance, flags));
}

MMRESULT ForwardingDriver::midiInPrepareHeader(HMIDIIN handle, MIDIHDR* header, UINT headerSize)
{
    return Pass("midiInPrepareHeader", target_.midiInPrepareHeader(handle, header, headerSize));
}

MMRESULT ForwardingDriver::midiInUnprepareHeader(HMIDIIN handle, MIDIHDR* header, UINT headerSize)
{
    return Pass("midiInUnprepareHeader", target_.midiInUnprepareHeader(handle, header, headerSize));
}

MMRESULT ForwardingDriver::midiInAddBuffer(HMIDIIN handle, MIDIHDR* header, UINT headerSize)
{
    return Pass("midiInAddBuffer", target_.midiInAddBuffer(handle, header, headerSize));
}

MMRESULT ForwardingDriver::midiInStart(HMIDIIN handle)
{
    return Pass("midiInStart", target_.midiInStart(handle));
}

MMRESULT ForwardingDriver::midiInStop(HMIDIIN handle)
{
    return Pass("midiInStop", target_.midiInStop(handle));
}

MMRESULT ForwardingDriver::midiInReset(HMIDIIN handle)
{
    return Pass("midiInReset", target_.midiInReset(handle));
}

MMRESULT ForwardingDriver::midiInClose(HMIDIIN handle)
{
    return Pass("midiInClose", target_.midiInClose(handle));
}

MMRESULT ForwardingDriver::midiInGetErrorText(MMRESULT code, char* text, UINT textSize)
{
    return Pass("midiInGetErrorText", target_.midiInGetErrorText(code, text, textSize));
}
