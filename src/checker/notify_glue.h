// Lets the Qt event loop serve the input component's notification channel:
// when the channel has messages, they are dispatched on the GUI thread. On
// Windows the channel is a message-only window that Qt's own message loop
// already serves, and this only reports what its handler throws.
#pragma once

#include <QObject>

class NotifyChannel;
class QSocketNotifier;

class NotifyGlue : public QObject {
    Q_OBJECT
public:
    explicit NotifyGlue(NotifyChannel& channel, QObject* parent = nullptr);

    bool Watching() const noexcept { return notifier_ != nullptr; }

private:
    void Dispatch();

    NotifyChannel& channel_;
    QSocketNotifier* notifier_ = nullptr;
};
