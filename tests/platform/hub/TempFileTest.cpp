/*
 * Exercises TempFile through a target path, a folder for unfinished files and a subject text, then
 * checks what is left on disk. A test appends bytes and either commits, discards or lets the
 * object go out of scope, and the scratch folder's complete file list afterwards shows whether
 * anything was left behind. An unnamed file disappears when abandoned, while a named one stays so
 * that a later object can continue it. The last tests cover the sweep of unused files, the error
 * for an unusable folder and the recognition of temporary names.
 */
#include <gtest/gtest.h>

#include "platform/hub/HubError.h"
#include "platform/hub/TempFile.h"
#include "tests/platform/hub/ScratchFolder.h"

namespace platform::hub {
namespace {

TEST(TempFileTest, CommitReplacesTheTargetAndAnAbandonedFileLeavesNothing) {
    loopback::ScratchFolder scratch;
    const auto target = scratch.path() / "deep" / "folder" / std::string(255, 'm');  // the longest name there is
    const auto temporary = scratch.path() / "tmp";
    {
        TempFile file(target, temporary, "o/n");
        file.append("new ");
        file.append("bytes");
        // Both appends count: 4 bytes of "new " and 5 of "bytes".
        EXPECT_EQ(file.size(), 9u);
        EXPECT_EQ(file.path().parent_path(), temporary);
        // The target's name already has 255 characters, so a temporary name built by adding to it
        // would be too long for common file systems.
        EXPECT_LT(file.path().filename().string().size(), 32u);
        EXPECT_FALSE(std::filesystem::exists(target));
        file.commit();
    }
    EXPECT_EQ(loopback::readFile(target), "new bytes");
    {
        TempFile abandoned(target, temporary, "o/n");
        abandoned.append("half");
    }
    EXPECT_EQ(loopback::readFile(target), "new bytes");
    // The list covers the whole scratch folder, so this also proves that neither object left a
    // file in tmp.
    EXPECT_EQ(scratch.files(), std::vector<std::string>{"deep/folder/" + std::string(255, 'm')});
}

TEST(TempFileTest, ANamedFileIsContinuedUntilCommittedOrDiscardedAndNeverSharedWithAnotherWriter) {
    loopback::ScratchFolder scratch;
    const auto target = scratch.path() / "model.bin";
    const auto temporary = scratch.path() / "tmp";
    const std::string name = "partial.incomplete";
    {
        TempFile first(target, temporary, "o/n", name);
        EXPECT_EQ(first.path(), temporary / name);
        first.append("half ");
        // Another writer of the same file meanwhile writes one of its own, which it does not keep.
        TempFile second(target, temporary, "o/n", name);
        EXPECT_NE(second.path(), first.path());
        EXPECT_EQ(second.size(), 0u);
        second.append("other");
    }
    // Leaving the scope dropped the second writer's file but kept the named one, with its five
    // bytes "half ".
    EXPECT_EQ(scratch.files(), std::vector<std::string>{"tmp/" + name});
    {
        TempFile continued(target, temporary, "o/n", name);
        EXPECT_EQ(continued.size(), 5u);
        continued.append("and rest");
        continued.commit();
    }
    EXPECT_EQ(loopback::readFile(target), "half and rest");
    EXPECT_EQ(scratch.files(), std::vector<std::string>{"model.bin"});

    // The first pass restarts a file that never got a byte; the second restarts one with bytes,
    // writes again and discards it.
    for (const bool discarded : {false, true}) {
        SCOPED_TRACE(discarded);
        {
            TempFile file(target, temporary, "o/n", name);
            if (discarded) file.append("wrong bytes");
            file.restart();
            EXPECT_EQ(file.size(), 0u);
            if (discarded) {
                file.append("wrong again");
                file.discard();
            }
        }
        // Nothing worth continuing is left: no bytes, or bytes known to be wrong.
        EXPECT_EQ(scratch.files(), std::vector<std::string>{"model.bin"});
    }
}

TEST(TempFileTest, RemovingUnusedFilesSparesWantedOnesAndThoseBeingWritten) {
    loopback::ScratchFolder scratch;
    const auto temporary = scratch.path() / "tmp";
    for (const char* name : {"wanted.incomplete", "unwanted.incomplete", "busy.incomplete"}) {
        loopback::writeFile(temporary / name, "bytes");
    }
    loopback::writeFile(temporary / "not-temporary.txt", "bytes");
    // Opening the existing file under its name keeps it in use during the sweep, although the
    // predicate below does not want it.
    TempFile busy(scratch.path() / "busy.bin", temporary, "o/n", "busy.incomplete");
    // The predicate answers true for a name to keep. The text file survives without being wanted
    // because its name is not that of a partial file.
    TempFile::removeUnused(temporary, [](std::string_view name) { return name == "wanted.incomplete"; });
    EXPECT_EQ(scratch.files(),
              (std::vector<std::string>{"tmp/busy.incomplete", "tmp/not-temporary.txt", "tmp/wanted.incomplete"}));
}

TEST(TempFileTest, AFolderInTheWayIsAnIoErrorNamingTheSubject) {
    loopback::ScratchFolder scratch;
    // A regular file takes the place of the target's parent folder, so that folder cannot be
    // created.
    loopback::writeFile(scratch.path() / "blocker", "a file where a folder should be");
    try {
        TempFile file(scratch.path() / "blocker" / "x.bin", scratch.path() / "tmp", "o/n file \"blocker/x.bin\"");
        FAIL() << "created";
    } catch (const HubError& error) {
        EXPECT_EQ(error.kind(), HubError::Kind::io);
        EXPECT_NE(std::string(error.what()).find("o/n file \"blocker/x.bin\""), std::string::npos);
    }
}

TEST(TempFileTest, OnlyTheNamesEarlierVersionsWroteBesideTheTargetCountAsTemporary) {
    struct Case {
        std::string name;
        bool temporary;
    };
    // The accepted name has a leading dot, a target name, a hexadecimal part and the suffix; the
    // others each lack some of these.
    const Case cases[] = {
        {".model.bin.0123abcd0001.incomplete", true},
        {"model.bin.incomplete", false},
        {".incomplete", false},
        {"model.bin", false},
        {".hidden", false},
    };
    for (const auto& c : cases) EXPECT_EQ(TempFile::isTemporaryName(c.name), c.temporary) << c.name;
}

}  // namespace
}  // namespace platform::hub
