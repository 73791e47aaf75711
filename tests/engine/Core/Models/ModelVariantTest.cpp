/*
 * Pins the order, printed name and multilingual flag of the model variants from one table. Row i
 * must match entry i of allCases, so reordering the enumeration fails the test just as a changed
 * text does, and streaming a variant must print what description returns.
 */
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "engine/Core/Models/ModelVariant.h"

namespace sonara {
namespace {

TEST(ModelVariantTest, CasesDescribeThemselves) {
    struct Case {
        ModelVariant variant;
        const char* text;
        bool multilingual;
    };
    const Case cases[] = {
        {ModelVariant::tiny, "tiny", true},        {ModelVariant::tinyEn, "tiny.en", false},
        {ModelVariant::base, "base", true},        {ModelVariant::baseEn, "base.en", false},
        {ModelVariant::small, "small", true},      {ModelVariant::smallEn, "small.en", false},
        {ModelVariant::medium, "medium", true},    {ModelVariant::mediumEn, "medium.en", false},
        {ModelVariant::large, "large", true},      {ModelVariant::largev2, "large-v2", true},
        {ModelVariant::largev3, "large-v3", true},
    };
    // Fatal, because the loop below indexes allCases up to 10 and would read past a shorter array.
    ASSERT_EQ(allCases<ModelVariant>.size(), 11u);
    for (std::size_t i = 0; i < 11; ++i) {
        const auto& c = cases[i];
        EXPECT_EQ(allCases<ModelVariant>[i], c.variant);
        EXPECT_EQ(description(c.variant), c.text);
        EXPECT_EQ(isMultilingual(c.variant), c.multilingual) << c.text;
        std::ostringstream out;
        out << c.variant;
        EXPECT_EQ(out.str(), c.text);
    }
}

}  // namespace
}  // namespace sonara
