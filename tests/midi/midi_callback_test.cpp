#include "midi/midi_callback.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace {

struct RingDeleter {
    void operator()(TEventRing* ring) const noexcept { RingDestroy(ring); }
};

// A ring and a channel as the component sets them up, with the channel's
// deliveries recorded and taken as the component takes them.
struct CallbackRig {
    std::unique_ptr<TEventRing, RingDeleter> ring;
    std::vector<unsigned> posted;
    NotifyChannel channel{[this](unsigned message) {
        posted.push_back(message);
        if (message == kDataNotification)
            TakeDataNotification(record);
        else if (message == kOverflowNotification)
            TakeOverflowNotification(record);
        return true;
    }};
    TCallbackRecord record{};

    explicit CallbackRig(std::uint16_t capacity) : ring(RingCreate(capacity))
    {
        record.Ring = ring.get();
        record.NotifyWindow = channel.Target();
    }

    std::vector<unsigned> Delivered()
    {
        posted.clear();
        channel.DispatchPending();
        return posted;
    }
};

MIDIHDR g_header;  // a header the driver "returns"; its address is param1
constexpr DWORD_PTR kHeader = ~DWORD_PTR{0};  // stands for &g_header in the table

enum class Instance { Record, Null, NullRing, FullRing };

struct Case {
    const char* name;
    UINT message;
    DWORD_PTR param1;
    DWORD_PTR param2;
    bool sysexOnly;
    Instance instance;
    // What is expected: the entry stored (none when nullopt) and the messages posted.
    std::optional<TEventEntry> entry;
    std::vector<unsigned> posted;
};

constexpr DWORD kNoteOn = 0x90 | (60 << 8) | (100 << 16);

const Case kCases[] = {
    // Short messages pass, as packed, with their time stamp.
    {"note on", MIM_DATA, kNoteOn, 1234, false, Instance::Record, TEventEntry{1234, kNoteOn, nullptr}, {963}},
    {"note off", MIM_DATA, 0x80 | (60 << 8) | (64 << 16), 0, false, Instance::Record,
     TEventEntry{0, 0x80 | (60 << 8) | (64 << 16), nullptr}, {963}},
    {"largest time stamp", MIM_DATA, kNoteOn, 0xFFFFFFFF, false, Instance::Record,
     TEventEntry{0xFFFFFFFF, kNoteOn, nullptr}, {963}},
    // Active sensing and clock are dropped; other real-time messages pass; the
    // comparison is of the whole parameter.
    {"active sensing", MIM_DATA, 254, 5, false, Instance::Record, std::nullopt, {}},
    {"timing clock", MIM_DATA, 248, 5, false, Instance::Record, std::nullopt, {}},
    {"start", MIM_DATA, 250, 5, false, Instance::Record, TEventEntry{5, 250, nullptr}, {963}},
    {"stop", MIM_DATA, 252, 5, false, Instance::Record, TEventEntry{5, 252, nullptr}, {963}},
    {"0xFE with a data byte", MIM_DATA, 0x1FE, 5, false, Instance::Record, TEventEntry{5, 0x1FE, nullptr}, {963}},
    {"0xF8 with a data byte", MIM_DATA, 0x10F8, 5, false, Instance::Record, TEventEntry{5, 0x10F8, nullptr}, {963}},
    {"zero", MIM_DATA, 0, 0, false, Instance::Record, TEventEntry{0, 0, nullptr}, {963}},
    {"254 as a long-data parameter", MIM_LONGDATA, 254, 5, false, Instance::Record, std::nullopt, {}},
    {"248 as a long-error parameter", MIM_LONGERROR, 248, 5, false, Instance::Record, std::nullopt, {}},
    // System-exclusive buffers, complete or not, become header entries.
    {"long data", MIM_LONGDATA, kHeader, 77, false, Instance::Record, TEventEntry{77, 0, &g_header}, {963}},
    {"long error", MIM_LONGERROR, kHeader, 78, false, Instance::Record, TEventEntry{78, 0, &g_header}, {963}},
    // SysexOnly drops short messages only.
    {"sysex only: short", MIM_DATA, kNoteOn, 1, true, Instance::Record, std::nullopt, {}},
    {"sysex only: long data", MIM_LONGDATA, kHeader, 2, true, Instance::Record, TEventEntry{2, 0, &g_header}, {963}},
    {"sysex only: long error", MIM_LONGERROR, kHeader, 3, true, Instance::Record, TEventEntry{3, 0, &g_header}, {963}},
    // Every other notification is ignored, whatever it carries.
    {"error", MIM_ERROR, kNoteOn, 1, false, Instance::Record, std::nullopt, {}},
    {"more data", MIM_MOREDATA, kNoteOn, 1, false, Instance::Record, std::nullopt, {}},
    {"open", MIM_OPEN, 0, 0, false, Instance::Record, std::nullopt, {}},
    {"close", MIM_CLOSE, 0, 0, false, Instance::Record, std::nullopt, {}},
    {"unknown", 0x3C7, kNoteOn, 1, false, Instance::Record, std::nullopt, {}},
    // No record or no ring: nothing to store into, nothing to tell.
    {"null instance", MIM_DATA, kNoteOn, 1, false, Instance::Null, std::nullopt, {}},
    {"null instance, long data", MIM_LONGDATA, kHeader, 1, false, Instance::Null, std::nullopt, {}},
    {"null ring", MIM_DATA, kNoteOn, 1, false, Instance::NullRing, std::nullopt, {}},
    // A full ring keeps what it holds and says so once.
    {"full ring", MIM_DATA, kNoteOn, 1, false, Instance::FullRing, std::nullopt, {1024}},
    {"full ring, long data", MIM_LONGDATA, kHeader, 1, false, Instance::FullRing, std::nullopt, {1024}},
    {"full ring, active sensing", MIM_DATA, 254, 1, false, Instance::FullRing, std::nullopt, {}},
    {"full ring, sysex only short", MIM_DATA, kNoteOn, 1, true, Instance::FullRing, std::nullopt, {}},
    // Input the system dropped below the driver is told as a full ring tells
    // its drops, with room in the ring or not, sysex only or not; no entry.
    {"input lost", MIM_KEYTRACE_INPUTLOST, 0, 0, false, Instance::Record, std::nullopt, {1024}},
    {"input lost, full ring", MIM_KEYTRACE_INPUTLOST, 0, 0, false, Instance::FullRing, std::nullopt, {1024}},
    {"input lost, sysex only", MIM_KEYTRACE_INPUTLOST, 0, 0, true, Instance::Record, std::nullopt, {1024}},
    {"input lost, null instance", MIM_KEYTRACE_INPUTLOST, 0, 0, false, Instance::Null, std::nullopt, {}},
    {"input lost, null ring", MIM_KEYTRACE_INPUTLOST, 0, 0, false, Instance::NullRing, std::nullopt, {}},
    {"input missed", MIM_KEYTRACE_INPUTMISSED, 0, 0, false, Instance::Record, std::nullopt, {1024}},
    {"input missed, full ring", MIM_KEYTRACE_INPUTMISSED, 0, 0, false, Instance::FullRing, std::nullopt, {1024}},
    {"input missed, null ring", MIM_KEYTRACE_INPUTMISSED, 0, 0, false, Instance::NullRing, std::nullopt, {}},
    {"sysex bytes lost", MIM_KEYTRACE_SYSEXLOST, 5, 0, false, Instance::Record, std::nullopt, {1024}},
    {"sysex bytes lost, full ring", MIM_KEYTRACE_SYSEXLOST, 5, 0, false, Instance::FullRing, std::nullopt, {1024}},
};

void PrintTo(const Case& c, std::ostream* os)
{
    *os << c.name;
}

class CallbackCases : public ::testing::TestWithParam<Case> {};

TEST_P(CallbackCases, StoresTheExpectedEntryAndPostsOneNotificationOrNone)
{
    const Case& c = GetParam();
    constexpr std::uint16_t kCapacity = 2;
    CallbackRig rig(kCapacity);
    ASSERT_NE(rig.ring, nullptr);
    rig.record.SysexOnly = c.sysexOnly;

    // What the ring held before the call, to see that a full ring keeps it.
    const TEventEntry filler{42, 0x99, nullptr};
    std::uint16_t held = 0;
    if (c.instance == Instance::FullRing) {
        for (; held < kCapacity; ++held)
            ASSERT_TRUE(RingPut(rig.ring.get(), filler));
    }
    if (c.instance == Instance::NullRing)
        rig.record.Ring = nullptr;
    const DWORD_PTR instance =
        c.instance == Instance::Null ? 0 : reinterpret_cast<DWORD_PTR>(&rig.record);
    const DWORD_PTR param1 = c.param1 == kHeader ? reinterpret_cast<DWORD_PTR>(&g_header) : c.param1;

    MidiInCallback(reinterpret_cast<HMIDIIN>(std::uintptr_t{0x1000}), c.message, instance, param1,
                   c.param2);

    EXPECT_EQ(rig.Delivered(), c.posted);
    for (std::uint16_t i = 0; i < held; ++i) {
        TEventEntry entry{};
        ASSERT_TRUE(RingPeek(rig.ring.get(), entry));
        EXPECT_EQ(entry.TimeStamp, filler.TimeStamp);
        EXPECT_EQ(entry.ShortData, filler.ShortData);
        ASSERT_TRUE(RingRemove(rig.ring.get()));
    }
    TEventEntry entry{};
    if (c.entry) {
        ASSERT_TRUE(RingPeek(rig.ring.get(), entry));
        EXPECT_EQ(entry.TimeStamp, c.entry->TimeStamp);
        EXPECT_EQ(entry.ShortData, c.entry->ShortData);
        EXPECT_EQ(entry.LongHeader, c.entry->LongHeader);
        ASSERT_TRUE(RingRemove(rig.ring.get()));
    }
    EXPECT_FALSE(RingPeek(rig.ring.get(), entry)) << "more than one entry stored";
}

INSTANTIATE_TEST_SUITE_P(Calls, CallbackCases, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) {
                             std::string name;
                             for (const char* p = info.param.name; *p; ++p)
                                 name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                             return name;
                         });

// A sequence of calls against one small ring: the first stored entry posts
// the data notification and the first dropped one the overflow notification;
// while one of a kind is on its way, later calls post nothing of that kind.
// Once the component has taken it, the next call posts again.
TEST(MidiCallback, OneNotificationOfEachKindPending)
{
    CallbackRig rig(3);
    ASSERT_NE(rig.ring, nullptr);
    const auto instance = reinterpret_cast<DWORD_PTR>(&rig.record);
    for (DWORD n = 0; n < 5; ++n) {
        MidiInCallback(nullptr, MIM_DATA, instance, 0x90 | (n << 8), n);
        MidiInCallback(nullptr, MIM_DATA, instance, 254, n);  // no effect at all
    }
    EXPECT_EQ(rig.Delivered(), (std::vector<unsigned>{963, 1024}));
    EXPECT_EQ(rig.Delivered(), (std::vector<unsigned>{}));
    for (DWORD n = 0; n < 3; ++n) {
        TEventEntry entry{};
        ASSERT_TRUE(RingPeek(rig.ring.get(), entry));
        EXPECT_EQ(entry.ShortData, 0x90 | (n << 8));
        EXPECT_EQ(entry.TimeStamp, n);
        ASSERT_TRUE(RingRemove(rig.ring.get()));
    }
    // Room again: the report of the two lost goes in first, where they went
    // missing, and the next calls are announced by one notification.
    MidiInCallback(nullptr, MIM_DATA, instance, 0x80, 9);
    MidiInCallback(nullptr, MIM_DATA, instance, 0x81, 10);
    EXPECT_EQ(rig.Delivered(), (std::vector<unsigned>{963}));
    TEventEntry report{};
    ASSERT_TRUE(RingPeek(rig.ring.get(), report));
    ASSERT_TRUE(IsLossEntry(report));
    EXPECT_EQ(DecodeLossEntry(report).messages, 2u);
    EXPECT_FALSE(DecodeLossEntry(report).uncounted);
    ASSERT_TRUE(RingRemove(rig.ring.get()));
    // A notification taken while its entries are still held: the next entry
    // is announced anew.
    MidiInCallback(nullptr, MIM_DATA, instance, 0x82, 11);
    EXPECT_EQ(rig.Delivered(), (std::vector<unsigned>{963}));
    EXPECT_EQ(RingPending(rig.ring.get()), 3);
}

#ifndef _WIN32
// A post the channel refuses (full, here) must not leave the flag set: the
// next stored entry posts again, and its notification arrives.
TEST(MidiCallbackPosix, RefusedPostIsTriedAgainByTheNextEntry)
{
    CallbackRig rig(8);
    ASSERT_NE(rig.ring, nullptr);
    const auto instance = reinterpret_cast<DWORD_PTR>(&rig.record);
    std::size_t queued = 0;
    while (NotifyPost(rig.channel.Target(), 1))  // a message nobody acts on
        ++queued;
    ASSERT_GT(queued, 0u);
    MidiInCallback(nullptr, MIM_DATA, instance, 0x90, 1);
    EXPECT_FALSE(rig.record.DataPending.load());
    std::vector<unsigned> first = rig.Delivered();
    EXPECT_EQ(first.size(), queued);
    EXPECT_EQ(std::count(first.begin(), first.end(), kDataNotification), 0);
    MidiInCallback(nullptr, MIM_DATA, instance, 0x91, 2);
    EXPECT_EQ(rig.Delivered(), (std::vector<unsigned>{963}));
    EXPECT_EQ(RingPending(rig.ring.get()), 2);
}
#endif

// A change of SysexOnly takes effect from the next call.
TEST(MidiCallback, SysexOnlyIsReadAtEachCall)
{
    CallbackRig rig(8);
    ASSERT_NE(rig.ring, nullptr);
    const auto instance = reinterpret_cast<DWORD_PTR>(&rig.record);
    MidiInCallback(nullptr, MIM_DATA, instance, 0x90, 1);
    rig.record.SysexOnly = true;
    MidiInCallback(nullptr, MIM_DATA, instance, 0x91, 2);
    rig.record.SysexOnly = false;
    MidiInCallback(nullptr, MIM_DATA, instance, 0x92, 3);
    EXPECT_EQ(rig.Delivered(), (std::vector<unsigned>{963}));
    TEventEntry entry{};
    ASSERT_TRUE(RingPeek(rig.ring.get(), entry));
    EXPECT_EQ(entry.ShortData, 0x90u);
    ASSERT_TRUE(RingRemove(rig.ring.get()));
    ASSERT_TRUE(RingPeek(rig.ring.get(), entry));
    EXPECT_EQ(entry.ShortData, 0x92u);
    ASSERT_TRUE(RingRemove(rig.ring.get()));
    EXPECT_FALSE(RingPeek(rig.ring.get(), entry));
}

#ifndef _WIN32
// The pipe is small next to a burst of driver calls: when it is full the
// notifications are lost, but the entries are not. The consumer's habit of
// taking everything the ring holds on each notification collects them all.
TEST(MidiCallbackPosix, BurstIntoAFullPipeLosesNotificationsButNoEntry)
{
    CallbackRig rig(kMaxRingCapacity);
    ASSERT_NE(rig.ring, nullptr);
    // Fill the pipe with earlier data notifications, as a GUI thread that has
    // fallen behind would leave it.
    std::size_t queued = 0;
    while (NotifyPost(rig.channel.Target(), kDataNotification))
        ++queued;
    ASSERT_GT(queued, 0u);

    const auto instance = reinterpret_cast<DWORD_PTR>(&rig.record);
    const DWORD burst = kMaxRingCapacity;
    for (DWORD n = 0; n < burst; ++n)
        MidiInCallback(nullptr, MIM_DATA, instance, 0x90 | ((n & 0x7F) << 8) | ((n >> 7) << 16), n);
    EXPECT_EQ(rig.ring->Count.load(), burst);

    // Consumer: drains the ring on every data notification.
    std::vector<DWORD> drained;
    std::size_t notifications = 0;
    NotifyChannel* channel = &rig.channel;
    rig.posted.clear();
    while (channel->WaitPending(0)) {
        channel->DispatchPending();
        for (unsigned message : rig.posted) {
            ++notifications;
            ASSERT_EQ(message, kDataNotification);
            TEventEntry entry{};
            while (RingPeek(rig.ring.get(), entry)) {
                drained.push_back(entry.TimeStamp);
                ASSERT_TRUE(RingRemove(rig.ring.get()));
            }
        }
        rig.posted.clear();
    }
    EXPECT_EQ(notifications, queued);  // every one of the burst's posts was lost
    ASSERT_EQ(drained.size(), burst);
    for (DWORD n = 0; n < burst; ++n)
        ASSERT_EQ(drained[n], n);
}
#endif

}  // namespace
