// Carries small notification messages from any thread (the driver callback's)
// to the GUI thread, in the order posted, each once. It stands in for a hidden
// window and its message queue: on Windows it is exactly that, a message-only
// window fed by PostMessage; elsewhere a non-blocking pipe whose read end the
// GUI's event loop watches.
#pragma once

#include <functional>
#include <utility>

#ifdef _WIN32
#include "mm_types.h"

#include <exception>
using NotifyTarget = HWND;
#else
using NotifyTarget = int;  // write end of the pipe
#endif

// Posts message to the channel behind target. Safe from any thread: no lock, no
// allocation, never blocks. Returns false when the channel is full (or gone):
// that notification is lost, which its receiver must tolerate, as a Windows
// window tolerates a full message queue.
bool NotifyPost(NotifyTarget target, unsigned message) noexcept;

class NotifyChannel {
public:
    // Returns true when it handled the message. Unhandled messages get the
    // platform's default treatment (DefWindowProc on Windows).
    using Handler = std::function<bool(unsigned message)>;

    // Throws std::system_error when the platform refuses the channel.
    explicit NotifyChannel(Handler handler);
    ~NotifyChannel();
    NotifyChannel(const NotifyChannel&) = delete;
    NotifyChannel& operator=(const NotifyChannel&) = delete;

    NotifyTarget Target() const noexcept { return target_; }

    // Messages from now on are taken and dropped, without calling the handler:
    // for a channel that must outlive the object its handler calls.
    void Silence() noexcept { handler_ = nullptr; }

    // The descriptor an event loop watches for readability; -1 on Windows,
    // where the thread's own message loop delivers.
    int PollFd() const noexcept;

    // Delivers every message posted so far to the handler, oldest first. It may
    // be re-entered from inside the handler (a modal box runs an event loop):
    // messages are taken one at a time, so the order still holds.
    void DispatchPending();

    // For code without an event loop: waits up to timeoutMs for a message to be
    // pending. Returns whether one is.
    bool WaitPending(int timeoutMs);

#ifdef _WIN32
    // Gets what the handler throws while a message loop other than
    // dispatchPending's (the GUI toolkit's) dispatched the message: nothing
    // above the system's frames could catch it. Runs on the thread that serves
    // the window and must not throw. Without a hook that ends the program.
    using ErrorHook = std::function<void(std::exception_ptr error)>;
    void SetErrorHook(ErrorHook hook) { errorHook_ = std::move(hook); }

    // Internal: the window procedure's way back to the handler.
    bool Handle(unsigned message);
#endif

private:
    Handler handler_;
    NotifyTarget target_{};
#ifndef _WIN32
    int readFd_ = -1;
#else
    // An exception may not cross the system's frames between DispatchMessage
    // and the window procedure: the procedure parks it here and the
    // dispatchPending that dispatched the message raises it again.
    std::exception_ptr failure_;
    int dispatchDepth_ = 0;
    ErrorHook errorHook_;
    void Report(std::exception_ptr error) noexcept;
#endif
};
