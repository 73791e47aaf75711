/*
 * Checks that the SHA-256 digest depends on the bytes alone and not on how they are split across
 * update() calls.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/hub/Sha256.h"

namespace platform::hub {
namespace {

TEST(Sha256Test, KnownDigestsInPiecesAndWhole) {
    struct Case {
        std::vector<std::string> pieces;
        std::string digest;
    };
    // The last message has 56 bytes, split 30 + 26. With the marker byte and 8-byte length it
    // passes 64, so padding needs a second block.
    const Case cases[] = {
        {{}, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {{"abc"}, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {{"a", "b", "c"}, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {{"abcdbcdecdefdefgefghfghighijhi", "jkijkljklmklmnlmnomnopnopq"},
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    };
    for (const auto& c : cases) {
        Sha256 hash;
        for (const auto& piece : c.pieces) hash.update(piece);
        EXPECT_EQ(hash.hexDigest(), c.digest);
    }
}

}  // namespace
}  // namespace platform::hub
