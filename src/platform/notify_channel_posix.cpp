#include "notify_channel.h"

#include <cerrno>
#include <cstdint>
#include <fcntl.h>
#include <poll.h>
#include <system_error>
#include <unistd.h>

// A message travels as one 16-bit word. Pipe writes of up to PIPE_BUF bytes are
// atomic, so a word is never torn or interleaved with another thread's, and a
// non-blocking write to a full pipe fails whole (EAGAIN) instead of blocking.
using Word = std::uint16_t;

bool NotifyPost(NotifyTarget target, unsigned message) noexcept
{
    const Word word = static_cast<Word>(message);
    return write(target, &word, sizeof word) == static_cast<ssize_t>(sizeof word);
}

namespace {

void SetFlags(int fd)
{
    if (fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK) == -1 ||
        fcntl(fd, F_SETFD, FD_CLOEXEC) == -1)
        throw std::system_error(errno, std::generic_category(), "notification channel");
}

}  // namespace

NotifyChannel::NotifyChannel(Handler handler) : handler_(std::move(handler))
{
    int fds[2];
    if (pipe(fds) == -1)
        throw std::system_error(errno, std::generic_category(), "notification channel");
    readFd_ = fds[0];
    target_ = fds[1];
    try {
        SetFlags(readFd_);
        SetFlags(target_);
    } catch (...) {
        close(readFd_);
        close(target_);
        throw;
    }
}

NotifyChannel::~NotifyChannel()
{
    close(target_);
    close(readFd_);
}

int NotifyChannel::PollFd() const noexcept
{
    return readFd_;
}

void NotifyChannel::DispatchPending()
{
    Word word;
    // One word per read: a handler that re-enters (through a nested event
    // loop) continues with the next message instead of overtaking ours.
    while (read(readFd_, &word, sizeof word) == static_cast<ssize_t>(sizeof word)) {
        if (handler_)
            handler_(word);
    }
}

bool NotifyChannel::WaitPending(int timeoutMs)
{
    pollfd watched{readFd_, POLLIN, 0};
    return poll(&watched, 1, timeoutMs) > 0 && (watched.revents & POLLIN) != 0;
}
