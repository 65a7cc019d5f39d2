// The one boundary at which the program catches what escapes a handler of a
// control, of the timer, of the window's creation or of the notification
// path: the message is shown in the error box and the program goes on.
#pragma once

#include <QString>

#include <exception>
#include <utility>

inline constexpr char kApplicationTitle[] = "Keytrace";

// The text of the exception in flight (or of error), as the user reads it.
QString ExceptionText(const std::exception_ptr& error);

// The error box: critical icon, OK, the application's title. Modal: it runs
// an event loop of its own until the user closes it.
void ShowErrorBox(const QString& text);

template <class Handler>
void Guarded(Handler&& handler) noexcept
{
    try {
        std::forward<Handler>(handler)();
    } catch (...) {
        ShowErrorBox(ExceptionText(std::current_exception()));
    }
}
