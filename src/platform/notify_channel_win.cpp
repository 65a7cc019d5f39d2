#include "notify_channel.h"

#include <system_error>
#include <utility>

namespace {

constexpr wchar_t kClassName[] = L"KeytraceNotifyWindow";

LRESULT CALLBACK NotifyWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    auto* channel = reinterpret_cast<NotifyChannel*>(GetWindowLongPtrW(window, GWLP_USERDATA));
    if (channel != nullptr && channel->Handle(message))
        return 0;
    return DefWindowProcW(window, message, wParam, lParam);
}

void RegisterClassOnce()
{
    // Registering again fails harmlessly with ERROR_CLASS_ALREADY_EXISTS.
    WNDCLASSW windowClass{};
    windowClass.lpfnWndProc = NotifyWindowProc;
    windowClass.hInstance = GetModuleHandleW(nullptr);
    windowClass.lpszClassName = kClassName;
    RegisterClassW(&windowClass);
}

}  // namespace

bool NotifyPost(NotifyTarget target, unsigned message) noexcept
{
    return PostMessageW(target, message, 0, 0) != 0;
}

NotifyChannel::NotifyChannel(Handler handler) : handler_(std::move(handler))
{
    RegisterClassOnce();
    // A message-only window: never shown, receives posted messages only, and is
    // served by whatever message loop runs on this thread (Qt's included).
    target_ = CreateWindowExW(0, kClassName, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                              GetModuleHandleW(nullptr), nullptr);
    if (target_ == nullptr)
        throw std::system_error(static_cast<int>(GetLastError()), std::system_category(),
                                "notification channel");
    SetWindowLongPtrW(target_, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
}

NotifyChannel::~NotifyChannel()
{
    // Messages still queued for the window are discarded with it.
    SetWindowLongPtrW(target_, GWLP_USERDATA, 0);
    DestroyWindow(target_);
}

int NotifyChannel::PollFd() const noexcept
{
    return -1;
}

bool NotifyChannel::Handle(unsigned message)
{
    try {
        return handler_ && handler_(message);
    } catch (...) {
        if (dispatchDepth_ == 0) {
            // Dispatched by another message loop (the GUI toolkit's): nobody
            // above the system's frames could catch it, so the hook hears of
            // it here, and the message counts as handled.
            Report(std::current_exception());
            return true;
        }
        failure_ = std::current_exception();
        return true;
    }
}

void NotifyChannel::Report(std::exception_ptr error) noexcept
{
    // noexcept: a hook that throws, or no hook at all, ends the program, as
    // an exception that escapes the notification path must.
    if (!errorHook_)
        std::terminate();
    errorHook_(std::move(error));
}

void NotifyChannel::DispatchPending()
{
    MSG msg;
    // One message at a time: a handler that re-enters (a nested event loop)
    // continues with the next message instead of overtaking ours.
    while (PeekMessageW(&msg, target_, 0, 0, PM_REMOVE)) {
        ++dispatchDepth_;
        DispatchMessageW(&msg);
        --dispatchDepth_;
        if (failure_)
            std::rethrow_exception(std::exchange(failure_, nullptr));
    }
}

bool NotifyChannel::WaitPending(int timeoutMs)
{
    MSG msg;
    const DWORD deadline = GetTickCount() + static_cast<DWORD>(timeoutMs);
    for (;;) {
        if (PeekMessageW(&msg, target_, 0, 0, PM_NOREMOVE))
            return true;
        const DWORD now = GetTickCount();
        if (static_cast<int>(deadline - now) <= 0)
            return false;
        // QS_POSTMESSAGE is cleared by every PeekMessage, filtered or not, so
        // this wakes for a post that arrives after the look above.
        MsgWaitForMultipleObjects(0, nullptr, FALSE, deadline - now, QS_POSTMESSAGE);
    }
}
