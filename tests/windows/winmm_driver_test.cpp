// The winmm driver against the system's own winmm: the component's device
// selection and error texts as winmm makes them, and the UTF-8 hand-over.
#include "midi/midi_input.h"
#include "platform/winmm/winmm_driver.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

namespace {

// Asks winmm directly, without going through the driver under test, so that the expected text
// comes from this machine, whatever its language. A code winmm refuses gives the marker string
// instead of an empty or stale text.
std::wstring WinmmText(MMRESULT code)
{
    wchar_t text[MAXERRORLENGTH] = {};
    if (::midiInGetErrorTextW(code, text, MAXERRORLENGTH) != MMSYSERR_NOERROR)
        return L"(winmm has no text)";
    return text;
}

// Turns the component's UTF-8 messages back into wide characters, so that they can be compared
// with winmm's own text without relying on the driver's conversion.
std::wstring FromUtf8(const std::string& utf8)
{
    // MultiByteToWideChar treats a length of zero as an error, so empty text never reaches it.
    if (utf8.empty())
        return {};
    const int size = static_cast<int>(utf8.size());
    // The first call has no output buffer and only returns the number of wide characters needed.
    // The length is passed explicitly, so no terminating zero is counted and the string ends up
    // exactly as long as the text.
    std::wstring wide(static_cast<std::size_t>(MultiByteToWideChar(CP_UTF8, 0, utf8.data(), size, nullptr, 0)),
                      L'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8.data(), size, wide.data(), static_cast<int>(wide.size()));
    return wide;
}

// Returns the message of an EMidiInputError, or a marker when the action finishes normally, so a
// missing error shows up as a plain text mismatch. Exceptions of other types pass through and fail
// the test.
std::string RaisedBy(const std::function<void()>& action)
{
    try {
        action();
    } catch (const EMidiInputError& error) {
        return error.what();
    }
    return "(nothing raised)";
}

// winmm plus one device that winmm doesn't have: selecting or opening it gets
// winmm's own refusal, on any machine.
class WinmmWithMissingDevice : public WinmmMidiInDriver {
public:
    // With two real devices this reports three: IDs 0 and 1 are winmm's, and ID 2 passes a check
    // against the count but is refused by winmm itself.
    UINT midiInGetNumDevs() override { return ::midiInGetNumDevs() + 1; }
};

// One device whose capabilities can't be read, with a chosen result code; the
// text for it is still winmm's.
class WinmmWithFailingCaps : public WinmmMidiInDriver {
public:
    explicit WinmmWithFailingCaps(MMRESULT code) : code_(code) {}
    UINT midiInGetNumDevs() override { return 1; }
    MMRESULT midiInGetDevCaps(UINT_PTR, MidiInCaps&) override { return code_; }

private:
    MMRESULT code_;
};

TEST(WinmmComponent, RunsOnWinmmAndCountsItsDevices)
{
    TMidiInput input;
    EXPECT_NE(dynamic_cast<WinmmMidiInDriver*>(&input.Driver()), nullptr);
    EXPECT_EQ(input.DeviceCount(), ::midiInGetNumDevs());
    EXPECT_EQ(input.State(), isClosed);
}

TEST(WinmmComponent, WithoutDevicesNothingCanBeSelected)
{
    if (::midiInGetNumDevs() != 0)
        GTEST_SKIP() << "this machine has MIDI input devices";
    TMidiInput input;
    EXPECT_EQ(input.DeviceCount(), 0u);
    EXPECT_EQ(input.ProductName(), "");
    EXPECT_EQ(input.DeviceID(), 0u);
    EXPECT_EQ(RaisedBy([&] { input.SetDeviceID(0); }), "Invalid device ID");
    // The name must appear in the message byte for byte: the one ending in a blank gives two
    // blanks before "not", and the non-ASCII one keeps its UTF-8 bytes.
    for (const std::string name : {"X", "USB MIDI Keyboard", "Kl\xC3\xA4nge 49 ", " "}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(RaisedBy([&] { input.SetProductName(name); }),
                  "MIDI Input Device " + name + " not installed ");
    }
    EXPECT_EQ(input.ProductName(), "");
}

TEST(WinmmComponent, SelectingADeviceWinmmLacksRaisesWinmmsText)
{
    TMidiInput input(std::make_unique<WinmmWithMissingDevice>());
    // IDs start at zero, so winmm's own count is the first ID it doesn't have, and the only extra
    // one the driver above reports.
    const auto missing = static_cast<std::uint16_t>(::midiInGetNumDevs());
    const std::string message = RaisedBy([&] { input.SetDeviceID(missing); });
    EXPECT_EQ(input.Error(), MMSYSERR_BADDEVICEID);
    EXPECT_EQ(FromUtf8(message), WinmmText(MMSYSERR_BADDEVICEID));
}

TEST(WinmmComponent, OpeningADeviceWinmmLacksFailsSilentlyAndKeepsNothing)
{
    // Compared against a starting value rather than zero, so blocks held elsewhere in the process
    // don't matter.
    const std::size_t blocksBefore = LockedBlocksInUse();
    {
        TMidiInput input(std::make_unique<WinmmWithMissingDevice>());
        (void)RaisedBy([&] { input.SetDeviceID(static_cast<std::uint16_t>(::midiInGetNumDevs())); });
        // Called outside RaisedBy: an exception here would fail the test. The refusal is visible
        // only through State() and Error().
        input.Open();
        EXPECT_EQ(input.State(), isClosed);
        EXPECT_EQ(input.Error(), MMSYSERR_BADDEVICEID);
        EXPECT_EQ(input.DeviceHandle(), nullptr);
        EXPECT_EQ(input.EventRing(), nullptr);
        EXPECT_EQ(input.CallbackRecord(), nullptr);
        // Checked while the component still exists, so the failed Open() itself must have released
        // its blocks, not the destructor.
        EXPECT_EQ(LockedBlocksInUse(), blocksBefore);
        // Closed, so these do nothing and raise nothing.
        input.Start();
        input.Stop();
        input.Close();
        EXPECT_EQ(input.Error(), MMSYSERR_BADDEVICEID);
    }
    // Checked again after destruction, which must not change the count either.
    EXPECT_EQ(LockedBlocksInUse(), blocksBefore);
}

// Codes winmm has a text for raise that text; codes it refuses raise the
// component's own.
TEST(WinmmComponent, DriverErrorsRaiseWinmmsTextOrOutOfRange)
{
    const MMRESULT known[] = {MMSYSERR_ERROR,        MMSYSERR_ALLOCATED,   MMSYSERR_INVALHANDLE,
                              MMSYSERR_NODRIVER,     MMSYSERR_NOMEM,       MMSYSERR_NOTSUPPORTED,
                              MMSYSERR_INVALFLAG,    MMSYSERR_INVALPARAM,  MIDIERR_UNPREPARED,
                              MIDIERR_STILLPLAYING,  MIDIERR_NOTREADY,     MIDIERR_NODEVICE,
                              MIDIERR_INVALIDSETUP};
    for (const MMRESULT code : known) {
        SCOPED_TRACE(code);
        // A new component for each code, so that Error() can't hold a result left by the previous
        // one.
        TMidiInput input(std::make_unique<WinmmWithFailingCaps>(code));
        const std::string message = RaisedBy([&] { input.SetDeviceID(0); });
        EXPECT_EQ(input.Error(), code);
        ASSERT_NE(WinmmText(code), L"(winmm has no text)");
        EXPECT_EQ(FromUtf8(message), WinmmText(code));
    }
    const MMRESULT unknown[] = {12, 63, 70, 256, 0xFFFF};
    for (const MMRESULT code : unknown) {
        SCOPED_TRACE(code);
        wchar_t text[MAXERRORLENGTH];
        // Confirms that winmm has no text for this code; otherwise the fallback message below
        // would not be what is tested.
        ASSERT_NE(::midiInGetErrorTextW(code, text, MAXERRORLENGTH), MMSYSERR_NOERROR);
        TMidiInput input(std::make_unique<WinmmWithFailingCaps>(code));
        EXPECT_EQ(RaisedBy([&] { input.SetDeviceID(0); }), "Specified error number is out of range");
        // The message is generic, but Error() still holds the driver's exact code.
        EXPECT_EQ(input.Error(), code);
    }
}

TEST(WinmmDriver, ErrorTextFitsTheCallersBuffer)
{
    WinmmMidiInDriver driver;
    const std::string whole = [&] {
        char text[128];
        EXPECT_EQ(driver.midiInGetErrorText(MMSYSERR_BADDEVICEID, text, 128), MMSYSERR_NOERROR);
        return std::string(text);
    }();
    // Ensures that the six-byte buffer below really has to shorten the text.
    ASSERT_GT(whole.size(), 5u);

    char small[6];
    std::fill(std::begin(small), std::end(small), 'x');
    EXPECT_EQ(driver.midiInGetErrorText(MMSYSERR_BADDEVICEID, small, 6), MMSYSERR_NOERROR);
    // Five bytes of text plus the terminating zero fill the six bytes.
    EXPECT_EQ(std::string(small), whole.substr(0, 5));

    // Room for the terminator alone still counts as success and gives an empty string.
    char one[1] = {'x'};
    EXPECT_EQ(driver.midiInGetErrorText(MMSYSERR_BADDEVICEID, one, 1), MMSYSERR_NOERROR);
    EXPECT_EQ(one[0], '\0');

    EXPECT_EQ(driver.midiInGetErrorText(MMSYSERR_BADDEVICEID, nullptr, 128), MMSYSERR_INVALPARAM);
    char untouched[8] = "keep";
    // A refused code must leave the caller's buffer as it was, not clear it.
    EXPECT_NE(driver.midiInGetErrorText(70, untouched, 8), MMSYSERR_NOERROR);
    EXPECT_STREQ(untouched, "keep");
}

TEST(WinmmDriver, DeviceCallsPassWinmmsResultsThrough)
{
    WinmmMidiInDriver driver;
    EXPECT_EQ(driver.midiInGetNumDevs(), ::midiInGetNumDevs());
    MidiInCaps caps;
    // A marker that shows whether a failed query writes to the caller's structure.
    caps.szPname = "untouched";
    const UINT missing = ::midiInGetNumDevs();
    EXPECT_EQ(driver.midiInGetDevCaps(missing, caps), MMSYSERR_BADDEVICEID);
    EXPECT_EQ(caps.szPname, "untouched");
    HMIDIIN handle = nullptr;
    EXPECT_EQ(driver.midiInOpen(&handle, missing, MidiInCallback, 0, CALLBACK_FUNCTION),
              MMSYSERR_BADDEVICEID);
    EXPECT_EQ(handle, nullptr);
    EXPECT_NE(driver.midiInStart(nullptr), MMSYSERR_NOERROR);
    EXPECT_NE(driver.midiInClose(nullptr), MMSYSERR_NOERROR);
}

// Device names come as up to 32 wide characters, zero-terminated when shorter.
TEST(WinmmDriver, WideNamesBecomeUtf8)
{
    struct Case {
        std::wstring wide;
        std::size_t bound;
        std::string utf8;
    };
    const std::wstring full32(32, L'K');
    // The bound counts wide characters, not UTF-8 bytes: the surrogate pair is two of them and
    // becomes four bytes. The last case gives its length of 5 explicitly, because a plain literal
    // would end at the embedded zero and leave nothing behind it to ignore.
    const Case cases[] = {
        {L"", MAXPNAMELEN, ""},
        {L"MIDI In 1", MAXPNAMELEN, "MIDI In 1"},
        {L"Kl\u00E4nge \u266A", MAXPNAMELEN, "Kl\xC3\xA4nge \xE2\x99\xAA"},
        {L"\xD83C\xDFB9 Keys", MAXPNAMELEN, "\xF0\x9F\x8E\xB9 Keys"},  // a surrogate pair
        {full32 + L"tail", MAXPNAMELEN, std::string(32, 'K')},      // no zero within the bound
        {std::wstring(L"ab\0cd", 5), MAXPNAMELEN, "ab"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.utf8);
        EXPECT_EQ(WideToUtf8(c.wide.c_str(), c.bound), c.utf8);
    }
}

TEST(WinmmDriver, CopyUtf8NeverCutsACharacter)
{
    // The size is the whole buffer, terminator included, while the returned count leaves the
    // terminator out. With size 4, three bytes remain for text, so the four-byte character is
    // dropped whole and 0 is returned; with size 5 it fits exactly and the "x" after it is
    // dropped.
    struct Case {
        std::string text;
        std::size_t size;
        std::string copied;
    };
    const std::string keys = "\xF0\x9F\x8E\xB9";  // four bytes, one character
    const Case cases[] = {
        {"abc", 10, "abc"},
        {"abc", 4, "abc"},
        {"abc", 3, "ab"},
        {"abc", 1, ""},
        {"a\xC3\xA4", 4, "a\xC3\xA4"},
        {"a\xC3\xA4", 3, "a"},
        {keys + "x", 5, keys},
        {keys + "x", 4, ""},
        {"x" + keys, 5, "x"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text + " in " + std::to_string(c.size));
        // Filled with a visible character, so that a terminator put too late shows up in the
        // comparison.
        std::vector<char> buffer(c.size, '#');
        EXPECT_EQ(CopyUtf8(c.text, buffer.data(), buffer.size()), c.copied.size());
        EXPECT_EQ(std::string(buffer.data()), c.copied);
    }
}

}  // namespace
