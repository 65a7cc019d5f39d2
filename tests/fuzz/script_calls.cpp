// Component calls, each checked against the model: Open, Start, Stop, Close,
// TakeEvent, and the dispatch of the channel with the handlers it calls.
#include "script.h"

#include "platform/locked_memory.h"

#include <algorithm>
#include <cstring>

namespace input_script {

void Script::Open()
{
    const bool wasOpen = Opened();
    const std::uint16_t capacity = input_->Capacity();
    const std::size_t headers =
        input_->SysexBufferSize() > 0 ? input_->SysexBufferCount() : 0;
    const bool deviceFree =
        input_->DeviceID() < names_.size() &&
        std::find(held_.begin(), held_.end(), input_->DeviceID()) == held_.end();
    input_->Open();  // silent by contract: anything it raises escapes
    if (wasOpen) {
        REQUIRE(Opened());
        return;
    }
    if (!Opened()) {
        REQUIRE(!(capacity >= 1 && capacity <= kMaxRingCapacity && deviceFree && !failuresArmed_));
        if (input_->DeviceHandle() == nullptr)
            REQUIRE(Owned() == baseline_);
        return;
    }
    REQUIRE(capacity >= 1 && capacity <= kMaxRingCapacity);
    ring_.clear();
    dataPending_ = overflowPending_ = false;  // Open clears the record's flags
    openCapacity_ = capacity;
    REQUIRE(input_->PendingCount() == 0);
    REQUIRE(input_->SysexHeaderCount() == headers);
    REQUIRE(fake_->QueuedHeaders() == headers);
    // The callback record, the ring's two blocks, two per buffer.
    REQUIRE(Owned() == baseline_ + 3 + 2 * headers);
}

void Script::StartOrStop(bool start)
{
    const bool wasOpen = Opened();
    const std::size_t calls = seen_.calls;
    try {
        if (start)
            input_->Start();
        else
            input_->Stop();
    } catch (const EMidiInputError&) {
        REQUIRE(wasOpen && failuresArmed_);
    }
    if (!wasOpen)
        REQUIRE(seen_.calls == calls);
}

void Script::Close()
{
    const bool wasOpen = Opened();
    const std::size_t calls = seen_.calls;
    bool raised = false;
    try {
        input_->Close();
    } catch (const EMidiInputError&) {
        raised = true;
        REQUIRE(wasOpen && failuresArmed_);
    }
    REQUIRE(!Opened());
    if (!wasOpen) {
        REQUIRE(seen_.calls == calls);
        return;
    }
    // The ring's entries are gone with it, taken or not.
    ring_.clear();
    if (!raised) {
        REQUIRE(input_->DeviceHandle() == nullptr);
        REQUIRE(Owned() == baseline_ + 1);  // the callback record stays
    }
}

// Takes one event and checks it against the model's oldest entry. Returns
// whether an event came out; a refused re-queue propagates.
bool Script::TakeOne()
{
    const bool open = Opened();
    const std::size_t calls = seen_.calls;
    const std::size_t queued = fake_->QueuedHeaders();
    std::unique_ptr<TMyMidiEvent> event;
    try {
        event = input_->TakeEvent();
    } catch (const EMidiInputError&) {
        // Only giving a buffer back can fail; the entry is moved past.
        REQUIRE(open && !ring_.empty() && ring_.front().sysex && failuresArmed_);
        ring_.pop_front();
        throw;
    }
    if (!open || ring_.empty()) {
        REQUIRE(event == nullptr);
        REQUIRE(seen_.calls == calls);
        return false;
    }
    REQUIRE(event != nullptr);
    const ExpectedEntry expected = std::move(ring_.front());
    ring_.pop_front();
    REQUIRE(event->TimeStamp == expected.timeStamp);
    if (expected.sequenced) {
        // The parts of one block share its stamp, so equal stamps are in order.
        REQUIRE(event->TimeStamp >= lastTakenStamp_);
        lastTakenStamp_ = event->TimeStamp;
    }
    if (!expected.sysex) {
        REQUIRE(event->StatusByte == (expected.shortData & 0xFF));
        REQUIRE(event->FirstData == ((expected.shortData >> 8) & 0xFF));
        REQUIRE(event->SecondData == ((expected.shortData >> 16) & 0xFF));
        REQUIRE(event->SysexSize == 0);
        REQUIRE(event->SysexBytes == nullptr);
        REQUIRE(seen_.calls == calls);
        return true;
    }
    REQUIRE(event->StatusByte == 0xF0);
    REQUIRE(event->FirstData == 0 && event->SecondData == 0);
    REQUIRE(event->SysexSize == expected.bytes.size());
    if (expected.bytes.empty()) {
        REQUIRE(event->SysexBytes == nullptr);
    } else {
        REQUIRE(event->SysexBytes != nullptr);
        REQUIRE(std::memcmp(event->SysexBytes.get(), expected.bytes.data(), expected.bytes.size()) == 0);
    }
    REQUIRE(fake_->QueuedHeaders() == queued + 1);  // the buffer is the driver's again
    return true;
}

void Script::TakeEvent()
{
    try {
        TakeOne();
    } catch (const EMidiInputError&) {
    }
}

void Script::OnMidiInput(TMidiInput& sender)
{
    REQUIRE(&sender == input_.get());
    REQUIRE(inDispatch_ && Opened() && !ring_.empty());
    // Entries only leave the ring during a dispatch, so a data notification
    // ahead of this one found entries too and called the handler itself.
    REQUIRE(!posted_.empty() && posted_.front() == kDataNotification);
    posted_.pop_front();
    dataPending_ = false;
    while (sender.PendingCount() > 0)
        REQUIRE(TakeOne());
    REQUIRE(ring_.empty());
}

void Script::OnOverflow(TMidiInput& sender)
{
    REQUIRE(&sender == input_.get());
    REQUIRE(inDispatch_ && Opened());
    while (!posted_.empty() && posted_.front() == kDataNotification && ring_.empty()) {
        posted_.pop_front();  // found nothing waiting: no handler call
        dataPending_ = false;
    }
    REQUIRE(!posted_.empty() && posted_.front() == kOverflowNotification);
    posted_.pop_front();
    overflowPending_ = false;
}

void Script::Dispatch()
{
    inDispatch_ = true;
    try {
        input_->NotifyWindow().DispatchPending();
    } catch (const EMidiInputError&) {
        // A handler's TakeEvent failed; the notifications after the one
        // being handled stay in the channel.
        inDispatch_ = false;
        REQUIRE(failuresArmed_);
        return;
    }
    inDispatch_ = false;
    // What is left called no handler: anything while closed, and while
    // open only data notifications that found the ring empty.
    if (Opened()) {
        for (unsigned notification : posted_)
            REQUIRE(notification == kDataNotification && ring_.empty());
    }
    posted_.clear();
    dataPending_ = overflowPending_ = false;
}

}  // namespace input_script
