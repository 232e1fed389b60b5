#pragma once

#include <QObject>

#include <functional>
#include <utility>

// How every back end answers the asynchronous calls of the desktop.
namespace platform {

// Runs `fn` later on the main thread, from the event loop, unless `context`
// is gone by then: how every wait of the desktop answers, never from inside
// the call that started it.
template <typename Fn>
void postTo(QObject* context, Fn&& fn) {
    QMetaObject::invokeMethod(context, std::forward<Fn>(fn), Qt::QueuedConnection);
}

// A callback that may be called: an empty one does nothing.
template <typename... Args>
std::function<void(Args...)> orNothing(std::function<void(Args...)> f) {
    if (f) {
        return f;
    }
    return [](Args...) {};
}

}  // namespace platform
