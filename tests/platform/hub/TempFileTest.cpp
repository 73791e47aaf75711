#include <gtest/gtest.h>

#include "platform/hub/HubError.h"
#include "platform/hub/TempFile.h"
#include "tests/platform/hub/ScratchFolder.h"

namespace platform::hub {
namespace {

TEST(TempFileTest, CommitReplacesTheTargetAndAnAbandonedFileLeavesNothing) {
    loopback::ScratchFolder scratch;
    const auto target = scratch.path() / "deep" / "folder" / "model.bin";
    {
        TempFile file(target, "o/n");
        file.append("new ");
        file.append("bytes");
        EXPECT_EQ(file.path().parent_path(), target.parent_path());
        EXPECT_TRUE(TempFile::isTemporaryName(file.path().filename().string()));
        EXPECT_FALSE(std::filesystem::exists(target));
        file.commit();
    }
    EXPECT_EQ(loopback::readFile(target), "new bytes");
    {
        TempFile abandoned(target, "o/n");
        abandoned.append("half");
    }
    EXPECT_EQ(loopback::readFile(target), "new bytes");
    EXPECT_EQ(scratch.files(), std::vector<std::string>{"deep/folder/model.bin"});
}

TEST(TempFileTest, AFolderInTheWayIsAnIoErrorNamingTheSubject) {
    loopback::ScratchFolder scratch;
    loopback::writeFile(scratch.path() / "blocker", "a file where a folder should be");
    try {
        TempFile file(scratch.path() / "blocker" / "x.bin", "o/n file \"blocker/x.bin\"");
        FAIL() << "created";
    } catch (const HubError& error) {
        EXPECT_EQ(error.kind(), HubError::Kind::io);
        EXPECT_NE(std::string(error.what()).find("o/n file \"blocker/x.bin\""), std::string::npos);
    }
}

TEST(TempFileTest, OnlyItsOwnNamesCountAsTemporary) {
    struct Case {
        std::string name;
        bool temporary;
    };
    const Case cases[] = {
        {".model.bin.0123abcd0001.incomplete", true}, {"model.bin.incomplete", false}, {".incomplete", false},
        {"model.bin", false}, {".hidden", false},
    };
    for (const auto& c : cases) EXPECT_EQ(TempFile::isTemporaryName(c.name), c.temporary) << c.name;
}

}  // namespace
}  // namespace platform::hub
