/*
 * Posts work as queued calls to a QObject whose pointer the handles share under a mutex.
 */
#include "app/Mailbox.h"

#include <QMetaObject>

namespace parlo {

Mailbox::Mailbox() : receiver_(std::make_unique<QObject>()), state_(std::make_shared<Handle::State>()) {
    state_->receiver = receiver_.get();
}

Mailbox::~Mailbox() {
    {
        std::lock_guard lock(state_->mutex);
        // Cleared under the lock, so no post is still using the receiver when it is deleted.
        state_->receiver = nullptr;
    }
    receiver_.reset();  // drops what is still queued for it
}

void Mailbox::Handle::post(std::function<void()> work) const {
    std::lock_guard lock(state_->mutex);
    if (state_->receiver) QMetaObject::invokeMethod(state_->receiver, std::move(work), Qt::QueuedConnection);
}

}  // namespace parlo
