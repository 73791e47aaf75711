/*
 * Checks that work posted through a Mailbox handle runs on the main thread, in posting order, and
 * only while the mailbox exists. A handle can be used from another thread and can outlive its
 * mailbox; the work waits until the main event loop runs.
 */
#include "app/Mailbox.h"

#include <QThread>
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "tests/app/QtTestApplication.h"

namespace parlo {
namespace {

using testing::qtApplication;
using testing::waitFor;

TEST(MailboxTest, WorkFromOtherThreadsRunsOnTheMainThreadInOrder) {
    qtApplication();
    Mailbox mailbox;
    std::vector<int> ran;
    bool onMainThread = true;
    std::thread sender([handle = mailbox.handle(), &ran, &onMainThread] {
        for (int i = 0; i < 3; ++i) {
            handle.post([&ran, &onMainThread, i] {
                onMainThread &= QThread::currentThread() == qtApplication().thread();
                ran.push_back(i);
            });
        }
    });
    // All three posts are made before the event loop gets a turn, so anything in `ran` now would
    // have run on the sender's thread.
    sender.join();
    EXPECT_TRUE(ran.empty());  // queued, not run on the sender's thread
    ASSERT_TRUE(waitFor([&] { return ran.size() == 3; }));
    EXPECT_EQ(ran, (std::vector<int>{0, 1, 2}));
    EXPECT_TRUE(onMainThread);
}

TEST(MailboxTest, WorkQueuedOrPostedAfterTheMailboxHasGoneIsDropped) {
    qtApplication();
    int ran = 0;
    auto mailbox = std::make_unique<Mailbox>();
    const auto handle = mailbox->handle();
    handle.post([&] { ++ran; });  // still queued when the mailbox goes
    mailbox.reset();
    handle.post([&] { ++ran; });  // posted after
    // Gives a leftover event its chance to run before the count is checked.
    QCoreApplication::processEvents();
    QCoreApplication::sendPostedEvents();
    EXPECT_EQ(ran, 0);
}

}  // namespace
}  // namespace parlo
