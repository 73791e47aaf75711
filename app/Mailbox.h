#pragma once

#include <QObject>

#include <functional>
#include <memory>
#include <mutex>

namespace parlo {

// Hands work from other threads to the Qt main thread for as long as its owner lives. Made on the main
// thread; its handles may outlive it (a detached thread's), and what they post after it has gone, or what
// is still queued when it goes, is dropped.
class Mailbox {
public:
    class Handle {
    public:
        // Queues `work` to run on the main thread.
        void post(std::function<void()> work) const;

    private:
        friend class Mailbox;
        struct State {
            std::mutex mutex;
            QObject* receiver = nullptr;
        };
        explicit Handle(std::shared_ptr<State> state) : state_(std::move(state)) {}
        std::shared_ptr<State> state_;
    };

    Mailbox();
    ~Mailbox();
    Mailbox(const Mailbox&) = delete;
    Mailbox& operator=(const Mailbox&) = delete;

    Handle handle() const { return Handle(state_); }
    void post(std::function<void()> work) const { handle().post(std::move(work)); }

private:
    std::unique_ptr<QObject> receiver_;
    std::shared_ptr<Handle::State> state_;
};

}  // namespace parlo
