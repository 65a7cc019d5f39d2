#include "notify_glue.h"

#include "handler_guard.h"
#include "platform/notify_channel.h"

#include <QSocketNotifier>

#include <exception>

NotifyGlue::NotifyGlue(NotifyChannel& channel, QObject* parent) : QObject(parent), channel_(channel)
{
#ifdef _WIN32
    // Qt's own message loop dispatches to the channel's window, past every
    // guard of ours: the channel hands what its handler throws to this hook.
    // The hook holds nothing of the glue, so it may outlive it.
    channel_.SetErrorHook([](std::exception_ptr error) { Guarded([&] { std::rethrow_exception(error); }); });
#endif
    const int fd = channel_.PollFd();
    if (fd < 0)
        return;
    notifier_ = new QSocketNotifier(static_cast<qintptr>(fd), QSocketNotifier::Read, this);
    connect(notifier_, &QSocketNotifier::activated, this, &NotifyGlue::Dispatch);
}

void NotifyGlue::Dispatch()
{
    // Messages left unread when a handler fails keep the descriptor readable,
    // so they are dispatched on the next pass.
    Guarded([this] { channel_.DispatchPending(); });
}
