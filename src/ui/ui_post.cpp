#include "ui/ui_post.h"

#include <QCoreApplication>
#include <QMetaObject>

namespace corvane::detail {

void queue_on_ui_thread(std::function<void()> fn) {
    // Queued on the application object, which outlives every window.
    QMetaObject::invokeMethod(qApp, std::move(fn), Qt::QueuedConnection);
}

} // namespace corvane::detail
