/*
 * Exercises the small synchronised helpers: a lock that runs a body, a wrapper that guards one
 * value, a flag store keyed by id, and the random ids used as its keys. The tests use a single
 * thread, so they check value semantics and release after an error rather than contention. Record
 * and its two JSON functions exist for the encoding test, where the library finds them by
 * argument-dependent lookup and they in turn rely on the wrapper's own conversions.
 */
#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <stdexcept>
#include <string>

#include "support/EarlyStopActor.h"
#include "support/PropertyLock.h"
#include "support/UUID.h"
#include "support/UnfairLock.h"

namespace ferrox {
namespace {

TEST(UnfairLockTest, BodyResultIsReturnedAndAThrowingBodyReleasesTheLock) {
    UnfairLock lock;
    EXPECT_EQ(lock.withLock([] { return 42; }), 42);
    EXPECT_THROW(lock.withLock([]() -> int { throw std::runtime_error("boom"); }), std::runtime_error);
    // Were the lock still held, this second call would deadlock instead of returning.
    EXPECT_EQ(lock.withLock([] { return std::string("free"); }), "free");
}

struct Record {
    PropertyLock<std::string> name;
    PropertyLock<int> count;
};

// ordered_json keeps keys in insertion order, which gives the dump in the encoding test a fixed
// text: name first, then count.
void to_json(nlohmann::ordered_json& json, const Record& record) {
    json = nlohmann::ordered_json{{"name", record.name}, {"count", record.count}};
}
void from_json(const nlohmann::ordered_json& json, Record& record) {
    // get_to decodes into the wrapper that already exists, and at() throws when the key is absent
    // instead of adding a null.
    json.at("name").get_to(record.name);
    json.at("count").get_to(record.count);
}

TEST(PropertyLockTest, EncodesAndDecodesAsTheBareValue) {
    Record record{PropertyLock<std::string>("abc"), PropertyLock<int>(3)};
    const nlohmann::ordered_json json = record;
    EXPECT_EQ(json.dump(), R"({"name":"abc","count":3})");

    const auto decoded = json.get<Record>();
    EXPECT_EQ(decoded.name.get(), "abc");
    EXPECT_EQ(decoded.count.get(), 3);
}

TEST(PropertyLockTest, DecodingErrorLeavesTheWrapperUnchanged) {
    PropertyLock<int> value(7);
    EXPECT_THROW(nlohmann::json("not a number").get_to(value), nlohmann::json::type_error);
    EXPECT_EQ(value.get(), 7);
}

TEST(PropertyLockTest, CopiesAreIndependentValues) {
    PropertyLock<std::string> original("first");
    PropertyLock<std::string> copy = original;
    // Writing to the copy after construction, and again after assignment below, shows that neither
    // operation leaves two wrappers sharing one value.
    copy.set("second");
    EXPECT_EQ(original.get(), "first");
    EXPECT_EQ(copy.get(), "second");

    PropertyLock<std::string> assigned("x");
    assigned = copy;
    copy.set("third");
    EXPECT_EQ(assigned.get(), "second");
}

TEST(PropertyLockTest, ModifyChangesInPlaceAndReturnsTheBodysResult) {
    PropertyLock<std::vector<int>> values(std::vector<int>{1});
    const auto size = values.modify([](std::vector<int>& v) {
        v.push_back(2);
        return v.size();
    });
    EXPECT_EQ(size, 2u);
    EXPECT_EQ(values.get(), (std::vector<int>{1, 2}));
    // A change that throws keeps what it did before throwing, and the lock is free again.
    EXPECT_THROW(values.modify([](std::vector<int>& v) {
        v.push_back(3);
        throw std::runtime_error("stop");
    }),
                 std::runtime_error);
    EXPECT_EQ(values.get(), (std::vector<int>{1, 2, 3}));
}

// The replaced value comes back alive to the caller, who lets go of it after the lock: with set() it
// would be destroyed inside the critical section.
TEST(PropertyLockTest, ReplaceHandsTheReplacedValueToTheCaller) {
    bool released = false;
    // The custom deleter makes the moment of destruction visible: released turns true exactly when
    // the last owner of the first int lets go.
    PropertyLock<std::shared_ptr<int>> slot(std::shared_ptr<int>(new int(1), [&](int* p) {
        released = true;
        delete p;
    }));
    auto old = slot.replace(std::make_shared<int>(2));
    EXPECT_FALSE(released);
    ASSERT_NE(old, nullptr);
    EXPECT_EQ(*old, 1);
    // A count of 1 means the slot kept no second reference, so the reset below is what destroys
    // the int.
    EXPECT_EQ(old.use_count(), 1);
    EXPECT_EQ(*slot.get(), 2);
    old.reset();
    EXPECT_TRUE(released);
}

TEST(EarlyStopActorTest, FlagsLiveFromSetUntilRemove) {
    EarlyStopActor actor;
    // Default construction generates a fresh id, so the two differ and a flag set for one must not
    // show up under the other.
    const UUID id, other;
    EXPECT_FALSE(actor.get(id));
    actor.set(true, id);
    EXPECT_TRUE(actor.get(id));
    EXPECT_FALSE(actor.get(other));
    // get reads false both for a flag stored as false and for an id with no entry. remove tells
    // them apart: it returns the stored value, or nullopt when there was none.
    actor.set(false, id);
    EXPECT_FALSE(actor.get(id));
    actor.set(true, id);
    EXPECT_EQ(actor.remove(id), std::optional<bool>(true));
    EXPECT_EQ(actor.remove(id), std::nullopt);
    EXPECT_FALSE(actor.get(id));
    EXPECT_EQ(actor.remove(other), std::nullopt);
}

TEST(UUIDTest, NewIdsAreDistinctVersion4AndRoundTripThroughText) {
    std::set<UUID> seen;
    for (int i = 0; i < 1000; ++i) {
        const UUID id;
        EXPECT_TRUE(seen.insert(id).second);
        // The high four bits of byte 6 hold the version number.
        EXPECT_EQ(id.bytes()[6] >> 4, 4);
        // The top two bits of byte 8 hold the variant and must be binary 10, so the byte lies
        // between 0x80 and 0xBF.
        EXPECT_EQ(id.bytes()[8] & 0xC0, 0x80);
        const auto text = id.uuidString();
        ASSERT_EQ(text.size(), 36u);
        EXPECT_EQ(UUID::parse(text), id);
        // Equal ids must hash alike, or an unordered container would miss an id that was parsed
        // back from text.
        EXPECT_EQ(std::hash<UUID>{}(*UUID::parse(text)), std::hash<UUID>{}(id));
    }
}

TEST(UUIDTest, ParsesTheCanonicalFormOnly) {
    // Lower-case digits are accepted on input, while the text form is written in upper case.
    const auto parsed = UUID::parse("e621e1f8-c36c-495a-93fc-0c247a3e6e5f");
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->uuidString(), "E621E1F8-C36C-495A-93FC-0C247A3E6E5F");
    // In order: empty text, no hyphens, one digit short, a letter that is not hexadecimal, a plus
    // sign in place of a hyphen, and one digit too many.
    for (const char* bad : {"", "E621E1F8C36C495A93FC0C247A3E6E5F", "E621E1F8-C36C-495A-93FC-0C247A3E6E5",
                            "G621E1F8-C36C-495A-93FC-0C247A3E6E5F", "E621E1F8-C36C-495A-93FC+0C247A3E6E5F",
                            "E621E1F8-C36C-495A-93FC-0C247A3E6E5F0"}) {
        EXPECT_FALSE(UUID::parse(bad)) << bad;
    }
}

}  // namespace
}  // namespace ferrox
