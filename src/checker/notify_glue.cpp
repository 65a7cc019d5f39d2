#include "notify_glue.h"

#include "handler_guard.h"
#include "platform/notify_channel.h"

#include <QSocketNotifier>

NotifyGlue::NotifyGlue(NotifyChannel& channel, QObject* parent) : QObject(parent), channel_(channel)
{
    const int fd = channel_.pollFd();
    if (fd < 0)
        return;
    notifier_ = new QSocketNotifier(static_cast<qintptr>(fd), QSocketNotifier::Read, this);
    connect(notifier_, &QSocketNotifier::activated, this, &NotifyGlue::Dispatch);
}

void NotifyGlue::Dispatch()
{
    // Messages left unread when a handler fails keep the descriptor readable,
    // so they are dispatched on the next pass.
    Guarded([this] { channel_.dispatchPending(); });
}
