// Component calls, each checked against the model: Open, Start, Stop, Close,
// TakeEvent, and the dispatch of the channel with the handlers it calls; and
// the model's side of the ring and the callback record.
#include "script.h"

#include "platform/locked_memory.h"

#include <algorithm>
#include <cstring>

namespace input_script {

MessageLoss Reported(const ExpectedLoss& loss)
{
    MessageLoss report;
    report.messages = static_cast<std::uint32_t>(std::min(loss.messages, kLossMessagesMax));
    report.sysexBytes = static_cast<std::uint32_t>(std::min(loss.sysexBytes, kLossSysexMax));
    report.uncounted = loss.uncounted || loss.messages > kLossMessagesMax || loss.sysexBytes > kLossSysexMax;
    report.deviceGone = loss.deviceGone;
    report.missed = loss.missed;
    return report;
}

bool SameLoss(const MessageLoss& a, const MessageLoss& b)
{
    return a.messages == b.messages && a.sysexBytes == b.sysexBytes && a.uncounted == b.uncounted &&
           a.deviceGone == b.deviceGone && a.missed == b.missed;
}

bool Says(const ExpectedLoss& loss)
{
    return loss.messages != 0 || loss.sysexBytes != 0 || loss.uncounted || loss.deviceGone || loss.missed;
}

std::vector<MIDIHDR*> RefusedOn(const TCallbackRecord& record)
{
    std::vector<MIDIHDR*> headers;
    for (MIDIHDR* header = record.RefusedHeaders.load(); header != nullptr;
         header = reinterpret_cast<MIDIHDR*>(header->dwUser)) {
        REQUIRE(headers.size() < 1000);  // a loop in the links would never end
        headers.insert(headers.begin(), header);
    }
    return headers;
}

std::size_t Script::ModelPendingCount()
{
    if (!Opened())
        return 0;
    // RingPending hands every removal over and looks at Count.
    removed_ = 0;
    view_ = ring_.size();
    if (refusalPending_)
        return ring_.size() + 1;
    if (ring_.empty())
        return lossWaiting_ ? 1 : 0;
    return ring_.size();
}

// RingRemove, after the RingPeek that put the entry in view.
void Script::ModelRemove()
{
    ring_.pop_front();
    ++takes_;
    --view_;
    ++removed_;
    if (view_ == 0 || removed_ > RingHeldBackLimit(openCapacity_))
        removed_ = 0;
}

void Script::CheckRecord(const TCallbackRecord& record) const
{
    REQUIRE(RingPutCount(record.Ring) == puts_);
    REQUIRE(RingTakeCount(record.Ring) == takes_);
    const LossWord word = record.Loss.load();
    REQUIRE((word != 0) == lossWaiting_);
    if (word != 0) {
        REQUIRE(LossPosition(word) == lossPosition_);
        REQUIRE(SameLoss(DecodeLoss(word), Reported(loss_)));
    }
    REQUIRE(RefusedOn(record) == refused_);
    REQUIRE(record.DataPending.load() == dataPending_);
    REQUIRE(record.OverflowPending.load() == overflowPending_);
}

void Script::Open()
{
    const bool wasOpen = Opened();
    const std::uint16_t capacity = input_->Capacity();
    const std::size_t headers =
        input_->SysexBufferSize() > 0 ? input_->SysexBufferCount() : 0;
    // A device the component left to a driver that would not let go of it
    // stays open there: the fake opens one device at a time.
    const bool leftToDriver = fake_->IsOpen() && input_->DeviceHandle() == nullptr;
    const bool deviceFree =
        input_->DeviceID() < names_.size() && !leftToDriver &&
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
    // A new ring, and a record cleared of the last device's flags, report and
    // refused buffers.
    ring_.clear();
    puts_ = takes_ = 0;
    view_ = removed_ = 0;
    lossWaiting_ = false;
    loss_ = {};
    goneReported_ = false;
    refusalPending_ = false;
    refused_.clear();
    queued_.assign(headers, nullptr);
    dataPending_ = overflowPending_ = false;
    openCapacity_ = capacity;
    CheckRecord(*input_->CallbackRecord());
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
    // The ring's entries are gone with it, taken or not, and so is a report
    // not yet taken; the driver holds no buffer.
    ring_.clear();
    lossWaiting_ = false;
    refusalPending_ = false;
    refused_.clear();
    queued_.clear();
    if (!raised) {
        REQUIRE(input_->DeviceHandle() == nullptr);
        REQUIRE(Owned() == baseline_ + 1);  // the callback record stays
    }
}

// Takes one event and checks it against the model's oldest entry, or the
// report the record holds once everything before it is taken. Returns
// whether an event came out; the refusal of the last block's buffer
// propagates.
bool Script::TakeOne()
{
    const bool open = Opened();
    const std::size_t calls = seen_.calls;
    const std::size_t queued = fake_->QueuedHeaders();
    if (open && refusalPending_) {
        // Raised before anything is taken, once.
        refusalPending_ = false;
        try {
            (void)input_->TakeEvent();
        } catch (const EMidiInputError&) {
            REQUIRE(fake_->QueuedHeaders() == queued);
            takeRaised_ = true;
            throw;
        }
        Fail("a refused buffer's error was not raised", __FILE__, __LINE__);
    }
    // What must come out. A report that says nothing new (a device gone
    // again) is passed over for whatever follows it.
    bool lossExpected = false;
    bool entryExpected = false;
    ExpectedLoss loss;
    while (open) {
        ExpectedLoss found;
        if (ring_.empty() && lossWaiting_) {
            found = loss_;
            lossWaiting_ = false;
            loss_ = {};
        } else {
            if (view_ == 0)
                view_ = ModelCount();  // RingPeek looks at Count
            if (ring_.empty())
                break;
            if (!ring_.front().isLoss) {
                entryExpected = true;
                break;
            }
            found = ring_.front().loss;
            ModelRemove();
        }
        if (found.deviceGone) {
            found.deviceGone = !goneReported_;
            goneReported_ = true;
        }
        if (Says(found)) {
            lossExpected = true;
            loss = found;
            break;
        }
    }
    const auto checkRing = [&] {
        if (!open)
            return;
        const TEventRing* ring = input_->EventRing();
        REQUIRE(ring->Count.load() == ModelCount());
        REQUIRE(ring->consumerRemoved == removed_);
        REQUIRE(RingTakeCount(ring) == takes_);
    };

    // Giving a block's buffer back may fail: the block comes out all the
    // same, and the error is raised by the next take.
    std::unique_ptr<TMyMidiEvent> event = input_->TakeEvent();
    if (!lossExpected && !entryExpected) {
        checkRing();
        REQUIRE(event == nullptr);
        REQUIRE(seen_.calls == calls);
        return false;
    }
    REQUIRE(event != nullptr);
    if (lossExpected) {
        checkRing();
        // No message: every other field is 0, and the driver hears nothing.
        REQUIRE(event->Loss.has_value());
        REQUIRE(SameLoss(*event->Loss, Reported(loss)));
        REQUIRE(event->StatusByte == 0 && event->FirstData == 0 && event->SecondData == 0);
        REQUIRE(event->TimeStamp == 0 && event->SysexSize == 0 && event->SysexBytes == nullptr);
        REQUIRE(seen_.calls == calls);
        return true;
    }
    const ExpectedEntry expected = std::move(ring_.front());
    ModelRemove();
    checkRing();
    // Whatever a driver leaves in a short message's top byte makes no loss
    // report of it.
    REQUIRE(!event->Loss.has_value());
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
    if (fake_->QueuedHeaders() == queued) {
        // The driver would not take the buffer back: it stays unqueued.
        REQUIRE(failuresArmed_);
        refusalPending_ = true;
        return true;
    }
    REQUIRE(fake_->QueuedHeaders() == queued + 1);  // the buffer is the driver's again
    REQUIRE(input_->Error() == 0);
    queued_.push_back(expected.header);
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
    REQUIRE(inDispatch_);
    Follow(Reached::InputHandler);
    // Every other call takes as many as PendingCount promised before it looks
    // again, so that removals pile up in the consumer's hands between looks.
    const bool batched = ++inputHandlerCalls_ % 2 == 0;
    for (;;) {
        const std::uint16_t pending = sender.PendingCount();
        REQUIRE(pending == ModelPendingCount());
        if (pending == 0)
            break;
        for (std::uint16_t i = 0; i < (batched ? pending : 1); ++i)
            TakeOne();
    }
    REQUIRE(ring_.empty() && !lossWaiting_);
}

void Script::OnOverflow(TMidiInput& sender)
{
    REQUIRE(&sender == input_.get());
    REQUIRE(inDispatch_);
    Follow(Reached::OverflowHandler);
}

void Script::Requeue()
{
    if (!Opened() || refused_.empty())
        return;
    // Nothing has changed the driver's queue since the model last followed
    // the component: no delivery runs during a dispatch, and the handlers'
    // takes are followed as they happen.
    const std::size_t queued = fake_->QueuedHeaders();
    REQUIRE(queued >= queued_.size() && queued - queued_.size() <= refused_.size());
    const std::size_t back = queued - queued_.size();
    if (back == refused_.size()) {
        // Oldest first: the order the driver filled them in.
        queued_.insert(queued_.end(), refused_.begin(), refused_.end());
    } else {
        // Which of them the driver refused, the model can't tell.
        REQUIRE(failuresArmed_);
        queued_.insert(queued_.end(), back, nullptr);
        raiseDue_ = true;
    }
    refused_.clear();
}

void Script::Follow(Reached reached)
{
    // The handler that just returned was the last call of the dispatch.
    if (raiseDue_) {
        REQUIRE(reached == Reached::Raised);
        return;
    }
    for (;;) {
        if (readNext_) {
            if (posted_.empty()) {
                REQUIRE(reached == Reached::End);
                return;
            }
            const unsigned notification = posted_.front();
            posted_.pop_front();
            (notification == kDataNotification ? dataPending_ : overflowPending_) = false;
            readNext_ = false;
            if (notification == kOverflowNotification && Opened()) {
                REQUIRE(reached == Reached::OverflowHandler);
                return;
            }
        }
        // Poll, after either notification.
        readNext_ = true;
        Requeue();
        if (ModelPendingCount() > 0) {
            REQUIRE(reached == Reached::InputHandler);
            return;
        }
        if (raiseDue_) {
            REQUIRE(reached == Reached::Raised);
            return;
        }
    }
}

void Script::Dispatch()
{
    inDispatch_ = true;
    readNext_ = true;
    raiseDue_ = takeRaised_ = false;
    try {
        input_->NotifyWindow().DispatchPending();
    } catch (const EMidiInputError&) {
        // A buffer the driver would not take back, in a handler's TakeEvent
        // or in Poll; the notifications after the one being handled stay in
        // the channel.
        inDispatch_ = false;
        REQUIRE(failuresArmed_);
        if (!takeRaised_)
            Follow(Reached::Raised);
        readNext_ = true;
        raiseDue_ = takeRaised_ = false;
        if (Opened())
            CheckRecord(*input_->CallbackRecord());
        return;
    }
    inDispatch_ = false;
    // Whatever the handlers did not see called none: anything while closed,
    // and while open, notifications that found nothing waiting.
    Follow(Reached::End);
    if (Opened())
        CheckRecord(*input_->CallbackRecord());
}

}  // namespace input_script
