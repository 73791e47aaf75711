/*
 * Checks parseJson on what it accepts beyond strict JSON and on the exact message it gives when it
 * refuses. Failures are expected as a HubError of kind invalidData that carries the source name
 * and a byte offset.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "platform/hub/HubError.h"
#include "platform/hub/JsonFile.h"

namespace platform::hub {
namespace {

TEST(JsonFileTest, NonFiniteNumbersAreAcceptedAsPythonWritesThem) {
    struct Case {
        std::string text;
        double value;
    };
    // 1e308 lies just below the largest double, so it must stay finite and not turn into infinity.
    const Case cases[] = {
        {"[NaN]", NAN},      {"[Infinity]", HUGE_VAL}, {"[-Infinity]", -HUGE_VAL},
        {"[Inf]", HUGE_VAL}, {"[0.1]", 0.1},           {"[1e308]", 1e308},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto document = parseJson(c.text, "case");
        const double value = (*document)[0].GetDouble();
        // NaN is unequal to itself, so EXPECT_EQ could not pass for it.
        if (std::isnan(c.value)) {
            EXPECT_TRUE(std::isnan(value));
        } else {
            EXPECT_EQ(value, c.value);
        }
    }
}

TEST(JsonFileTest, MalformedTextNamesTheSourceAndTheOffset) {
    struct Case {
        std::string text;
        std::string message;
    };
    // Offsets count from zero: in the second text the stray closing brace is character 8.
    // Lower-case nan fails at 2, after its n. The 257th bracket sits at offset 256 and is the
    // first one too deep.
    const Case cases[] = {
        {"", "Invalid JSON in source.json at offset 0: The document is empty."},
        {"{\"a\": 1,}", "Invalid JSON in source.json at offset 8: Missing a name for object member."},
        {"[nan]", "Invalid JSON in source.json at offset 2: Invalid value."},
        {"{} {}", "Invalid JSON in source.json at offset 3: The document root must not be followed by other values."},
        // A listing of 300,000 nested arrays: refused before any parser recurses into it.
        {std::string(300'000, '[') + std::string(300'000, ']'),
         "Invalid JSON in source.json at offset 256: nested more than 256 levels deep"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        try {
            parseJson(c.text, "source.json");
            ADD_FAILURE() << "parsed";
        } catch (const HubError& error) {
            EXPECT_EQ(error.kind(), HubError::Kind::invalidData);
            EXPECT_EQ(error.what(), c.message);
        }
    }
}

}  // namespace
}  // namespace platform::hub
