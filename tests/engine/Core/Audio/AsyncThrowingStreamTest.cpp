/*
 * Checks how a stream of ints ends, whether its producer finishes it or its consumer gives it up.
 * The tests make a linked stream and continuation, yield through the continuation and read with
 * next(). A termination handler records the reason for each end it is told of, which shows that
 * only the first end counts.
 */
#include "engine/Core/Audio/AsyncThrowingStream.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

namespace sonara {
namespace {

using Stream = AsyncThrowingStream<int>;

TEST(AsyncThrowingStreamTest, FinishDrainsTheBufferThenThrowsTheErrorOnce) {
    auto [stream, continuation] = Stream::makeStream();
    std::vector<Stream::Termination> ends;
    // The handler refers to ends, which is destroyed before the stream and the continuation, so
    // the stream has to end inside the test body.
    continuation.setOnTermination([&](Stream::Termination how) { ends.push_back(how); });
    EXPECT_EQ(continuation.yield(1), Stream::YieldResult::enqueued);
    EXPECT_EQ(continuation.yield(2), Stream::YieldResult::enqueued);
    continuation.finish(std::make_exception_ptr(std::runtime_error("broken")));
    continuation.finish();  // a second end changes nothing
    EXPECT_EQ(continuation.yield(3), Stream::YieldResult::terminated);
    EXPECT_EQ(ends, std::vector<Stream::Termination>{Stream::Termination::finished});
    EXPECT_EQ(stream.next(), 1);
    EXPECT_EQ(stream.next(), 2);
    EXPECT_THROW(stream.next(), std::runtime_error);
    // Throwing the error uses it up, so a further read reports a plain end.
    EXPECT_EQ(stream.next(), std::nullopt);
}

TEST(AsyncThrowingStreamTest, CancellingDropsTheBufferAndEndsTheStreamOnce) {
    struct Case {
        const char* name;
        void (*cancel)(Stream&);
    };
    // Dropping works by moving the stream into a local that dies when the lambda returns. The stop
    // token case asks for the stop before it reads, so 1 still comes out and the second read
    // cancels.
    const std::vector<Case> cases = {
        {"cancel", [](Stream& s) { s.cancel(); }},
        {"drop", [](Stream& s) { Stream dropped(std::move(s)); }},
        {"stop token",
         [](Stream& s) {
             std::stop_source stop;
             stop.request_stop();
             EXPECT_EQ(s.next(stop.get_token()), 1);  // buffered elements come before the stop
             EXPECT_EQ(s.next(stop.get_token()), std::nullopt);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto [stream, continuation] = Stream::makeStream();
        std::vector<Stream::Termination> ends;
        continuation.setOnTermination([&](Stream::Termination how) { ends.push_back(how); });
        continuation.yield(1);
        c.cancel(stream);
        EXPECT_EQ(ends, std::vector<Stream::Termination>{Stream::Termination::cancelled});
        EXPECT_EQ(continuation.yield(2), Stream::YieldResult::terminated);
        continuation.finish();
        EXPECT_EQ(ends.size(), 1u);
        // A handler set after the end runs at once.
        bool late = false;
        continuation.setOnTermination([&](Stream::Termination how) { late = how == Stream::Termination::cancelled; });
        EXPECT_TRUE(late);
    }
}

}  // namespace
}  // namespace sonara
