/*
 * Exercises the model manager from several threads at once. One test holds a download at a gate
 * until the other callers have joined it, then checks that all of them share one download, one
 * load and one outcome. The other reads state and swaps the callback while the main thread loads
 * and unloads repeatedly. Loaders made for testing stand in for real work, and their counters and
 * call lists supply the evidence.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#include "support/ModelManager.h"
#include "tests/support/ScriptedLoader.h"

namespace ferrox::testing {
namespace {

using S = ModelState;

// The manager needs a downloader to be built, but GatedLoader ignores the one it is passed.
std::shared_ptr<ModelDownloader> unusedDownloader() {
    return std::make_shared<ModelDownloader>(ModelDownloadConfig(std::nullopt, "ferroxinc/sonara-coreml", std::nullopt,
                                                                 std::nullopt, false, "http://127.0.0.1:9", "main"));
}

// A loader whose download waits until the test opens the gate.
class GatedLoader : public ModelLoader {
public:
    explicit GatedLoader(bool failLoad) : failLoad_(failLoad) {}

    std::optional<std::string> modelFolderPath() const override { return std::nullopt; }
    std::string downloadModels(ModelDownloader&, const ProgressCallback&) override {
        // Counted before the wait, so a second download would show even while the gate is shut.
        ++downloads;
        std::unique_lock lock(mutex_);
        // The predicate covers a gate opened before this thread arrives, as well as spurious
        // wakeups.
        opened_.wait(lock, [this] { return open_; });
        return "/downloaded/models";
    }
    void loadModels(const std::string&, bool) override {
        ++loads;
        if (failLoad_) throw LoaderError("model broken");
    }
    void unloadModels() noexcept override {}

    void open() {
        {
            // Setting the flag under the mutex keeps a waiter from missing the notification
            // between testing open_ and going to sleep.
            std::lock_guard lock(mutex_);
            open_ = true;
        }
        opened_.notify_all();
    }

    std::atomic<int> downloads{0};
    std::atomic<int> loads{0};

private:
    const bool failLoad_;
    std::mutex mutex_;
    std::condition_variable opened_;
    bool open_ = false;
};

// Lets the test see when callers have joined the running load.
class ObservedManager : public ModelManager {
public:
    using ModelManager::ModelManager;
    std::size_t joined() const { return coordinator().joinedCount(); }
};

// Waits (bounded) until `done` holds; a synchronisation step, not a timing check.
template <typename Condition>
bool waitFor(Condition done) {
    // The limit turns a hang into a false result that the test can report.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

TEST(ModelManagerConcurrencyTest, ConcurrentEnsureCallsShareOneDownloadAndOneLoad) {
    struct Case {
        bool failLoad;
        int callers;
        ModelState end;
    };
    const Case cases[] = {{false, 2, S::loaded}, {true, 2, S::unloaded}, {false, 4, S::loaded}, {true, 4, S::unloaded}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.callers) + (c.failLoad ? " callers, failing load" : " callers"));
        auto loader = std::make_shared<GatedLoader>(c.failLoad);
        ObservedManager manager(loader, unusedDownloader());
        // Sized up front and declared outside the block below: each thread writes only its own
        // slot, so no lock is needed, and the slots outlive the threads.
        std::vector<std::exception_ptr> outcomes(c.callers);
        {
            // The threads join when this block ends, so the checks after it see final results.
            std::vector<std::jthread> callers;
            for (int i = 0; i < c.callers; ++i) {
                callers.emplace_back([&, i] {
                    try {
                        manager.ensureModelsLoaded();
                    } catch (...) {
                        outcomes[i] = std::current_exception();
                    }
                });
            }
            // One caller runs the load and the rest join it, so 4 callers mean 3 joined.
            const bool joined = waitFor([&] { return manager.joined() == static_cast<std::size_t>(c.callers - 1); });
            // Open the gate before asserting. A failed assertion leaves the block, which joins the
            // threads, and they would wait for ever at a closed gate.
            loader->open();
            ASSERT_TRUE(joined);
        }
        EXPECT_EQ(loader->downloads.load(), 1);
        // One load even when it fails: callers that joined take the failure and do not try again.
        EXPECT_EQ(loader->loads.load(), 1);
        EXPECT_EQ(manager.modelState(), c.end);
        for (const auto& outcome : outcomes) {
            // Every caller sees the very same error object, or none.
            EXPECT_EQ(outcome, outcomes.front());
            EXPECT_EQ(static_cast<bool>(outcome), c.failLoad);
        }
        if (c.failLoad) {
            EXPECT_THROW(std::rethrow_exception(outcomes.front()), LoaderError);
        }
    }
}

TEST(ModelManagerConcurrencyTest, StateAndPathReadWhileAnotherThreadCyclesTheModels) {
    auto loader = std::make_shared<ScriptedLoader>();
    ModelManager manager(loader, unusedDownloader());
    std::atomic<int> changes{0};
    std::atomic<bool> stop{false};
    // Set before the reader starts, so the first changes are counted too.
    manager.setModelStateCallback([&](S, S) { ++changes; });
    std::jthread reader([&] {
        while (!stop) {
            const auto state = manager.modelState();
            EXPECT_LE(static_cast<int>(state), static_cast<int>(S::downloaded));
            // Read under ThreadSanitizer's eye. Each call reads the state afresh, so the cycling thread may
            // unload between them: no relation between the two answers holds.
            static_cast<void>(manager.isLoaded());
            static_cast<void>(manager.isAvailable());
            // The path may be absent between cycles, but when present it must be complete and
            // correct.
            if (const auto path = manager.modelPath()) {
                EXPECT_EQ(*path, "/downloaded/models");
            }
            // Swaps the callback while changes are being reported. Both versions add to the same
            // counter, so the total does not depend on which one is called.
            manager.setModelStateCallback([&](S, S) { ++changes; });
        }
    });
    for (int cycle = 0; cycle < 200; ++cycle) {
        manager.loadModels();
        manager.unloadModels();
        // Clears the path so that each cycle starts from the same point as the first.
        manager.setModelPath(std::nullopt);
    }
    // Stop and join the reader before the final checks, so nothing else is using the manager by
    // then.
    stop = true;
    reader.join();
    EXPECT_EQ(manager.modelState(), S::unloaded);
    // 200 cycles at three loader calls each; a skipped or repeated step would change the total.
    EXPECT_EQ(loader->calls().size(), 600u);
    // Every cycle makes six changes, each reported to one of the callbacks.
    EXPECT_EQ(changes.load(), 200 * 6);
}

}  // namespace
}  // namespace ferrox::testing
