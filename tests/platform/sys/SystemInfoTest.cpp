/*
 * Checks the system information lookups against files the tests write themselves. The fixture
 * points a SystemSources at three paths in a test folder; a test writes the bytes it needs there
 * and passes the sources to sysctlString(), and a source nobody has written yields an empty
 * string. Bounded reading and the repair of ill-formed UTF-8 are checked by themselves, and the
 * last test asks about the running process.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/sys/SystemInfo.h"
#include "tests/fixtures/TestFolder.h"

namespace platform::sys {
namespace {

class SystemInfoTest : public testing::Test {
protected:
    void SetUp() override {
        sources.dmiProductName = folder_.file("product_name");
        sources.deviceTreeModel = folder_.file("model");
        sources.cpuInfo = folder_.file("cpuinfo");
    }
    // Opening truncates, so a second write replaces the first. The temporary stream closes at the
    // end of the statement, so the bytes are there for the next read.
    void write(const std::string& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

    SystemSources sources;

private:
    parlo::testing::TestFolder folder_;
};

// Four processors on one physical id with core ids 0, 0, 1, 1: four threads, but two distinct
// cores.
constexpr const char* x86CpuInfo =
    "processor\t: 0\nvendor_id\t: GenuineIntel\ncpu family\t: 6\nmodel name\t: Intel(R) Xeon(R) CPU @ 2.20GHz\n"
    "physical id\t: 0\ncore id\t\t: 0\n\n"
    "processor\t: 1\nvendor_id\t: GenuineIntel\ncpu family\t: 6\nmodel name\t: Intel(R) Xeon(R) CPU @ 2.20GHz\n"
    "physical id\t: 0\ncore id\t\t: 0\n\n"
    "processor\t: 2\nvendor_id\t: GenuineIntel\ncpu family\t: 6\nmodel name\t: Intel(R) Xeon(R) CPU @ 2.20GHz\n"
    "physical id\t: 0\ncore id\t\t: 1\n\n"
    "processor\t: 3\nvendor_id\t: GenuineIntel\ncpu family\t: 6\nmodel name\t: Intel(R) Xeon(R) CPU @ 2.20GHz\n"
    "physical id\t: 0\ncore id\t\t: 1\n\n";

// Has no physical id or core id lines, so the expected core count is the number of processors, 2.
// Vendor and family come from the implementer and architecture lines.
constexpr const char* armCpuInfo =
    "processor\t: 0\nBogoMIPS\t: 48.00\nCPU implementer\t: 0x41\nCPU architecture: 8\n\n"
    "processor\t: 1\nBogoMIPS\t: 48.00\nCPU implementer\t: 0x41\nCPU architecture: 8\n\n"
    "Hardware\t: BCM2835\nModel\t\t: Raspberry Pi 4 Model B Rev 1.4\n";

TEST_F(SystemInfoTest, CpuValuesFromX86AndArmSources) {
    struct Case {
        const char* cpuInfo;
        const char* name;
        const char* expected;
    };
    const Case cases[] = {
        {x86CpuInfo, "machdep.cpu.brand_string", "Intel(R) Xeon(R) CPU @ 2.20GHz"},
        {x86CpuInfo, "machdep.cpu.thread_count", "4"},
        {x86CpuInfo, "machdep.cpu.core_count", "2"},
        {x86CpuInfo, "machdep.cpu.vendor", "GenuineIntel"},
        {x86CpuInfo, "machdep.cpu.family", "6"},
        {x86CpuInfo, "machdep.cpu.unknown", ""},
        {armCpuInfo, "machdep.cpu.thread_count", "2"},
        {armCpuInfo, "machdep.cpu.core_count", "2"},
        {armCpuInfo, "machdep.cpu.vendor", "0x41"},
        {armCpuInfo, "machdep.cpu.family", "8"},
        {"", "machdep.cpu.thread_count", ""},
    };
    for (const auto& c : cases) {
        // The same path is rewritten for each case, so the lookups must read the file again each
        // time.
        write(sources.cpuInfo, c.cpuInfo);
        EXPECT_EQ(sysctlString(c.name, sources), c.expected) << c.name;
    }
    // An ARM board names itself only after the processor blocks: not a processor value.
    EXPECT_EQ(cpuInfoValue(armCpuInfo, "Model"), "");
}

TEST_F(SystemInfoTest, HardwareModelPrefersDmiThenDeviceTree) {
    EXPECT_EQ(sysctlString("hw.model", sources), "");
    // The explicit length keeps the zero bytes, where a plain literal would stop at the first: 22
    // for the name, 1 zero, 7 for the rest, 1 zero.
    write(sources.deviceTreeModel, std::string("Raspberry Pi 4 Model B\0garbage\0", 31));
    EXPECT_EQ(sysctlString("hw.model", sources), "Raspberry Pi 4 Model B");
    write(sources.dmiProductName, "Standard PC (Q35 + ICH9, 2009)\n");
    EXPECT_EQ(sysctlString("hw.model", sources), "Standard PC (Q35 + ICH9, 2009)");
    // A product name of nothing but a line break counts as empty, so the device tree is used
    // again.
    write(sources.dmiProductName, "\n");
    EXPECT_EQ(sysctlString("hw.model", sources), "Raspberry Pi 4 Model B");
    EXPECT_EQ(sysctlString("kern.osversion", sources), "");
}

TEST_F(SystemInfoTest, ReadsAreBoundedAndTextIsValidUtf8) {
    write(sources.cpuInfo, std::string(3 * maxSourceBytes, 'x'));
    const auto data = readBounded(sources.cpuInfo);
    ASSERT_TRUE(data);
    EXPECT_EQ(data->size(), maxSourceBytes);
    EXPECT_EQ(readBounded(sources.cpuInfo, 10)->size(), 10u);
    EXPECT_FALSE(readBounded(sources.dmiProductName + ".missing"));

    struct Case {
        std::string bytes, expected;
    };
    // Each ill-formed byte becomes a U+FFFD of its own: the cut-off E2 82 gives two, the encoded
    // surrogate ED A0 80 three.
    const Case cases[] = {
        {"plain", "plain"},
        {std::string("cut\0here", 8), "cut"},
        {"caf\xC3\xA9", "caf\xC3\xA9"},
        {"bad\xFFtail", "bad\xEF\xBF\xBDtail"},
        {"trunc\xE2\x82", "trunc\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"over\xC0\xAFlong", "over\xEF\xBF\xBD\xEF\xBF\xBDlong"},
        {"surrogate\xED\xA0\x80", "surrogate\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
    };
    for (const auto& c : cases) EXPECT_EQ(textUpToZero(c.bytes), c.expected) << c.bytes;
}

TEST(SystemInfoProcessTest, ResidentMemoryAndIdentity) {
    const auto bytes = residentMemoryBytes();
    ASSERT_TRUE(bytes);
    EXPECT_GT(*bytes, 0u);
    // The identifier is state of the whole process and is not reset here, so a test that expects
    // none has to run before this one sets it.
    EXPECT_EQ(mainBundleIdentifier(), std::nullopt);
    setMainBundleIdentifier("com.corvane.parlo");
    EXPECT_EQ(mainBundleIdentifier(), "com.corvane.parlo");
    EXPECT_FALSE(homeFolder().empty());
}

}  // namespace
}  // namespace platform::sys
