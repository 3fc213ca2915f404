// The one way from a worker thread to the UI thread: post_to_ui(receiver, fn) queues fn on the UI
// thread's event loop, where it runs only if `receiver` still exists by then. Widgets are touched
// only inside fn. Callable from any thread; `receiver` was made on the UI thread.
#pragma once

#include <QPointer>

#include <functional>
#include <utility>

namespace corvane {

namespace detail {
// Runs fn on the UI thread later; the only queued call across threads in the window.
void queue_on_ui_thread(std::function<void()> fn);
} // namespace detail

template <class T>
void post_to_ui(QPointer<T> receiver, std::function<void()> fn) {
    detail::queue_on_ui_thread([receiver = std::move(receiver), fn = std::move(fn)] {
        if (receiver)
            fn();
    });
}

} // namespace corvane
