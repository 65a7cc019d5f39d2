// The component and the winmm driver against a real MIDI device: Wine's winmm
// reading the kernel's sequencer, fed through a virtual raw MIDI port as a
// keyboard's cable would feed it. Runs only in the guest that
// tests/windows/guest_cases.sh boots (it needs VirMIDI 0-0 and its raw port
// at /dev/snd/midiC0D0); the message loop is this thread's, as in the program.
#include "midi/message_loss.h"
#include "midi/midi_input.h"
#include "platform/winmm/winmm_driver.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

const char* const kDevice = "VirMIDI 0-0";
const wchar_t* const kDevicePort = L"Z:\\dev\\snd\\midiC0D0";
// A MIDI cable carries 31,250 bits a second, 10 bits a byte.
constexpr double kCableBytesPerSecond = 3125;

double Seconds()
{
    static const LARGE_INTEGER frequency = [] {
        LARGE_INTEGER f;
        QueryPerformanceFrequency(&f);
        return f;
    }();
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    return static_cast<double>(now.QuadPart) / static_cast<double>(frequency.QuadPart);
}

void RunThreadMessageLoop()
{
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
}

// Runs the message loop until done() holds; false when it did not within the
// seconds given (a fault: every wait here ends with the input's own arrival).
bool PumpUntil(const std::function<bool()>& done, double seconds = 30)
{
    const double deadline = Seconds() + seconds;
    for (;;) {
        RunThreadMessageLoop();
        if (done())
            return true;
        if (Seconds() > deadline)
            return false;
        Sleep(1);
    }
}

// The device's raw port: what is written here reaches the sequencer as from a
// keyboard.
class RawPort {
public:
    RawPort()
        : file_(CreateFileW(kDevicePort, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                            0, nullptr))
    {
    }
    ~RawPort()
    {
        if (file_ != INVALID_HANDLE_VALUE)
            CloseHandle(file_);
    }
    RawPort(const RawPort&) = delete;
    RawPort& operator=(const RawPort&) = delete;
    bool Usable() const { return file_ != INVALID_HANDLE_VALUE; }

    void Write(const Bytes& bytes)
    {
        DWORD written = 0;
        ASSERT_TRUE(WriteFile(file_, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr));
        ASSERT_EQ(written, bytes.size());
    }

    // messages, perSecond of them a second, pumping this thread's messages
    // between writes so that the input is taken as it comes.
    void SendPaced(const std::vector<Bytes>& messages, double perSecond)
    {
        const double start = Seconds();
        for (std::size_t i = 0; i < messages.size(); ++i) {
            while (Seconds() < start + static_cast<double>(i) / perSecond) {
                RunThreadMessageLoop();
                Sleep(1);
            }
            Write(messages[i]);
        }
    }

    // One system-exclusive message at cable speed, in 32-byte pieces. Written
    // at once it would overflow the kernel's pool of sequencer cells for
    // Wine's client (some 200), and the kernel would drop most of it before
    // Wine saw any.
    void SendAtCableSpeed(const Bytes& message)
    {
        std::vector<Bytes> pieces;
        for (std::size_t at = 0; at < message.size(); at += 32)
            pieces.emplace_back(message.begin() + static_cast<std::ptrdiff_t>(at),
                                message.begin() + static_cast<std::ptrdiff_t>(std::min(at + 32, message.size())));
        SendPaced(pieces, kCableBytesPerSecond / 32);
    }

private:
    HANDLE file_;
};

Bytes NoteOn(unsigned i)
{
    return {0x90, static_cast<std::uint8_t>(i % 128), static_cast<std::uint8_t>(1 + i / 128 % 127)};
}

Bytes Sysex(std::size_t size, unsigned seed)
{
    Bytes message(size);
    message.front() = 0xF0;
    for (std::size_t i = 1; i + 1 < size; ++i)
        message[i] = static_cast<std::uint8_t>((i * 7 + seed) % 128);
    message.back() = 0xF7;
    return message;
}

// What arrived through OnMidiInput, in order.
struct Arrivals {
    std::vector<Bytes> messages;  // short ones as their bytes, sysex as one block each
    std::vector<std::uint32_t> timeStamps;
    std::vector<MessageLoss> losses;
    bool taking = true;

    void Attach(TMidiInput& input)
    {
        input.OnMidiInput = [this](TMidiInput& sender) {
            if (!taking)
                return;
            while (auto event = sender.TakeEvent()) {
                if (event->Loss) {
                    losses.push_back(*event->Loss);
                    continue;
                }
                if (event->StatusByte == 0xF0)
                    messages.emplace_back(event->SysexBytes.get(), event->SysexBytes.get() + event->SysexSize);
                else
                    messages.push_back({event->StatusByte, event->FirstData, event->SecondData});
                timeStamps.push_back(event->TimeStamp);
            }
        };
    }
};

class WinmmOnDevice : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(port_.Usable()) << "no raw MIDI port at /dev/snd/midiC0D0 (run in the guest)";
    }

    // The component on kDevice, open and started.
    void OpenInput(TMidiInput& input, Arrivals& arrivals)
    {
        input.SetProductName(kDevice);
        arrivals.Attach(input);
        input.Open();
        ASSERT_EQ(input.State(), isOpen) << "winmm's code " << input.Error();
        input.Start();
    }

    RawPort port_;
};

TEST_F(WinmmOnDevice, ShortMessagesArriveInOrderWithGrowingTimeStamps)
{
    TMidiInput input;
    Arrivals arrivals;
    OpenInput(input, arrivals);
    std::vector<Bytes> sent;
    for (unsigned i = 0; i < 500; ++i)
        sent.push_back(NoteOn(i));
    port_.SendPaced(sent, 1000);
    ASSERT_TRUE(PumpUntil([&] { return arrivals.messages.size() >= sent.size(); }))
        << arrivals.messages.size() << " of " << sent.size() << " arrived";
    PumpUntil([] { return false; }, 0.3);  // anything extra would show now
    EXPECT_EQ(arrivals.messages, sent);
    EXPECT_TRUE(arrivals.losses.empty());
    EXPECT_TRUE(std::is_sorted(arrivals.timeStamps.begin(), arrivals.timeStamps.end()));
    EXPECT_LT(arrivals.timeStamps.front(), arrivals.timeStamps.back());
    input.Stop();
    input.Close();
    EXPECT_EQ(input.Error(), 0);
}

TEST_F(WinmmOnDevice, SysexComesWholeAcrossQueuedBuffers)
{
    TMidiInput input;
    input.SetSysexBufferSize(4096);
    input.SetSysexBufferCount(4);
    Arrivals arrivals;
    OpenInput(input, arrivals);
    const Bytes message = Sysex(10000, 3);
    port_.SendAtCableSpeed(message);
    std::size_t received = 0;
    ASSERT_TRUE(PumpUntil([&] {
        received = 0;
        for (const Bytes& block : arrivals.messages)
            received += block.size();
        return received >= message.size();
    })) << received << " of " << message.size() << " bytes arrived";
    std::vector<std::size_t> sizes;
    Bytes joined;
    for (const Bytes& block : arrivals.messages) {
        sizes.push_back(block.size());
        joined.insert(joined.end(), block.begin(), block.end());
    }
    EXPECT_EQ(sizes, (std::vector<std::size_t>{4096, 4096, 1808}));
    EXPECT_TRUE(joined == message);
    EXPECT_TRUE(arrivals.losses.empty());
    input.Close();
    EXPECT_EQ(input.Error(), 0);
}

// Straight on the driver: what midiInReset hands back.
struct ReturnedHeaders {
    std::atomic<unsigned> count{0};
    MIDIHDR* headers[8] = {};
};

void CALLBACK RecordReturns(HMIDIIN, UINT message, DWORD_PTR instance, DWORD_PTR param1, DWORD_PTR)
{
    if (message != MIM_LONGDATA && message != MIM_LONGERROR)
        return;
    auto& returned = *reinterpret_cast<ReturnedHeaders*>(instance);
    const unsigned at = returned.count.load(std::memory_order_relaxed);
    if (at < 8)
        returned.headers[at] = reinterpret_cast<MIDIHDR*>(param1);
    // release: the test reads the header pointer after it sees the count.
    returned.count.store(at + 1, std::memory_order_release);
}

TEST_F(WinmmOnDevice, ResetReturnsEveryQueuedBufferDoneAndEmptyThenCloses)
{
    WinmmMidiInDriver driver;
    UINT device = driver.midiInGetNumDevs();
    for (UINT i = 0; i < driver.midiInGetNumDevs(); ++i) {
        MidiInCaps caps{};
        if (driver.midiInGetDevCaps(i, caps) == MMSYSERR_NOERROR && std::string(caps.szPname) == kDevice)
            device = i;
    }
    ASSERT_LT(device, driver.midiInGetNumDevs()) << kDevice << " is not listed";
    ReturnedHeaders returned;
    HMIDIIN handle = nullptr;
    ASSERT_EQ(driver.midiInOpen(&handle, device, RecordReturns, reinterpret_cast<DWORD_PTR>(&returned),
                                CALLBACK_FUNCTION),
              MMSYSERR_NOERROR);
    std::vector<std::unique_ptr<TMyMidiHdr>> buffers;
    for (int i = 0; i < 4; ++i) {
        buffers.push_back(std::make_unique<TMyMidiHdr>(4096));
        ASSERT_EQ(driver.midiInPrepareHeader(handle, buffers.back()->HeaderPtr, sizeof(MIDIHDR)), MMSYSERR_NOERROR);
        ASSERT_EQ(driver.midiInAddBuffer(handle, buffers.back()->HeaderPtr, sizeof(MIDIHDR)), MMSYSERR_NOERROR);
    }
    ASSERT_EQ(driver.midiInStart(handle), MMSYSERR_NOERROR);
    EXPECT_EQ(returned.count.load(), 0u);
    ASSERT_EQ(driver.midiInReset(handle), MMSYSERR_NOERROR);
    EXPECT_TRUE(PumpUntil([&] { return returned.count.load(std::memory_order_acquire) >= 4; }, 10));
    ASSERT_EQ(returned.count.load(std::memory_order_acquire), 4u);
    for (int i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(returned.headers[i], buffers[static_cast<std::size_t>(i)]->HeaderPtr) << "in the order queued";
        EXPECT_TRUE(returned.headers[i]->dwFlags & MHDR_DONE);
        EXPECT_FALSE(returned.headers[i]->dwFlags & MHDR_INQUEUE);
        EXPECT_EQ(returned.headers[i]->dwBytesRecorded, 0u);
    }
    for (const auto& buffer : buffers)
        EXPECT_EQ(driver.midiInUnprepareHeader(handle, buffer->HeaderPtr, sizeof(MIDIHDR)), MMSYSERR_NOERROR);
    EXPECT_EQ(driver.midiInClose(handle), MMSYSERR_NOERROR);
}

// A full ring refuses the entries of system-exclusive buffers; the component
// must give each such buffer back to the driver, or after as many refusals as
// it has buffers no system-exclusive data would ever arrive again.
TEST_F(WinmmOnDevice, SysexStillArrivesAfterFortyBuffersRefusedByAFullRing)
{
    TMidiInput input;
    input.SetCapacity(8);
    input.SetSysexBufferSize(256);
    input.SetSysexBufferCount(4);
    Arrivals arrivals;
    arrivals.taking = false;
    OpenInput(input, arrivals);
    std::vector<Bytes> notes;
    for (unsigned i = 0; i < 8; ++i)
        notes.push_back(NoteOn(i));
    port_.SendPaced(notes, 1000);
    ASSERT_TRUE(PumpUntil([&] { return input.PendingCount() >= 8; })) << input.PendingCount() << " entries";

    constexpr unsigned kRefusals = 40;
    constexpr std::size_t kSize = 12;
    std::vector<Bytes> refused;
    for (unsigned i = 0; i < kRefusals; ++i)
        refused.push_back(Sysex(kSize, i));
    // Slow enough that each comes in a buffer given back after the last.
    port_.SendPaced(refused, 50);
    std::uint32_t lostBytes = 0;
    const bool allRefused = PumpUntil([&] {
        lostBytes = DecodeLoss(input.CallbackRecord()->Loss.load()).sysexBytes;
        return lostBytes >= kRefusals * kSize;
    });
    EXPECT_TRUE(allRefused) << lostBytes << " bytes refused of " << kRefusals * kSize;

    arrivals.taking = true;
    input.Poll();
    ASSERT_TRUE(PumpUntil([&] { return arrivals.messages.size() >= notes.size() && !arrivals.losses.empty(); }));
    EXPECT_EQ(arrivals.messages, notes);
    ASSERT_EQ(arrivals.losses.size(), 1u);
    EXPECT_EQ(arrivals.losses[0].sysexBytes, kRefusals * kSize);
    EXPECT_EQ(arrivals.losses[0].messages, 0u);

    const Bytes last = Sysex(100, 99);
    port_.SendAtCableSpeed(last);
    ASSERT_TRUE(PumpUntil([&] { return arrivals.messages.size() > notes.size(); }, 10))
        << "no system-exclusive data after " << kRefusals << " refusals";
    EXPECT_TRUE(arrivals.messages.back() == last);
    input.Close();
    EXPECT_EQ(input.Error(), 0);
}

}  // namespace
