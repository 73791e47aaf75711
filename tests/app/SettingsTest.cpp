#include "app/Settings.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <string>

#include "tests/app/QtTestApplication.h"
#include "tests/fixtures/TestFolder.h"

namespace parlo {
namespace {

namespace fs = std::filesystem;
using testing::AppLogCapture;

// What a file is, to tell whether anything touched it.
struct Identity {
    fs::file_type type;
    std::uintmax_t size;
    fs::file_time_type written;
    friend bool operator==(const Identity&, const Identity&) = default;
};

Identity identity(const fs::path& file) {
    const auto status = fs::status(file);
    const bool regular = status.type() == fs::file_type::regular;
    return {status.type(), regular ? fs::file_size(file) : 0, fs::last_write_time(file)};
}

class SettingsTest : public ::testing::Test {
protected:
    void SetUp() override { testing::qtApplication(); }
    parlo::testing::TestFolder folder;
    const fs::path file = folder / "Corvane" / "Parlo.conf";
};

TEST_F(SettingsTest, TheFlagIsKeptInTheSettingsFile) {
    StoredSettings settings(file);
    EXPECT_FALSE(settings.hasCompletedOnboarding());  // no file yet
    settings.setHasCompletedOnboarding(true);
    EXPECT_TRUE(StoredSettings(file).hasCompletedOnboarding());
    // The file as earlier versions wrote it.
    folder.write("Corvane/Parlo.conf", "[General]\nhasCompletedOnboarding=true\n");
    EXPECT_TRUE(StoredSettings(file).hasCompletedOnboarding());
}

TEST_F(SettingsTest, ASettingsFileThatIsNoSettingsFileIsNeitherReadNorWritten) {
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> make;
        const char* why;
    };
    const Case cases[] = {
        {"a pipe, which would block the start in open()", parlo::testing::makePipe, "is not a regular file"},
        {"a folder", [](const fs::path& f) { fs::create_directory(f); }, "is not a regular file"},
        {"a link to a pipe",
         [](const fs::path& f) {
             // Our own pipe: an application that writes through the link replaces what it points to.
             const auto pipe = f.parent_path() / "pipe";
             fs::remove(pipe);
             parlo::testing::makePipe(pipe);
             fs::create_symlink(pipe, f);
         },
         "is not a regular file"},
        {"a file of 600 MB, which would be read whole",
         [](const fs::path& f) { parlo::testing::makeSparseFile(f, 600LL << 20); },
         "holds 629145600 bytes, more than a settings file does"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(file);
        fs::create_directories(file.parent_path());
        c.make(file);
        const Identity before = identity(file);
        AppLogCapture log;
        // On a thread, so that a read that blocks fails the test instead of hanging it.
        auto reading = std::async(std::launch::async, [&] {
            StoredSettings settings(file);
            const bool done = settings.hasCompletedOnboarding();
            settings.setHasCompletedOnboarding(true);
            return done;
        });
        if (reading.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
            ADD_FAILURE() << "reading the settings did not return";
            // Lets a reader stuck on the pipe go (each open of it blocks anew), so that the test ends.
            while (reading.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready) {
                const int fd = ::open(file.c_str(), O_WRONLY | O_NONBLOCK);
                if (fd >= 0) ::close(fd);
            }
        }
        EXPECT_FALSE(reading.get());
        EXPECT_TRUE(identity(file) == before);
        const std::string path = file.string();
        EXPECT_EQ(log.lines(), (std::vector<std::string>{
                                   "app: settings file " + path + " not read: it " + c.why + "; using the defaults",
                                   "app: settings file " + path + " not written: it " + c.why + "; left as it is"}));
    }
}

}  // namespace
}  // namespace parlo
