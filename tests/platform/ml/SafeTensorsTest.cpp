/*
 * Checks that a weights file survives a round trip through SafeTensorsWriter and SafeTensors, and
 * that damaged input ends in a ModelLoadError that says what is wrong. The round trip reads names,
 * metadata, values and memory alignment back from a real file. The damaged files are built by hand
 * by the fileBytes helpers, since they need headers that contradict their data. Each is written to
 * a TestFolder, opened, and matched against a piece of the expected message.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/ml/SafeTensors.h"
#include "platform/ml/SafeTensorsWriter.h"
#include "tests/fixtures/TestFolder.h"

namespace platform::ml {
namespace {

using parlo::testing::TestFolder;

// A safetensors file from a header text and a data section; the length field may lie.
std::string fileBytes(const std::string& header, std::size_t dataBytes, std::uint64_t headerLength) {
    std::string bytes(8, '\0');
    // The length is stored lowest byte first whatever the machine's byte order: 1000 is 0x3E8, so
    // the bytes are E8 03 and six zeros.
    for (int i = 0; i < 8; ++i) bytes[std::size_t(i)] = static_cast<char>((headerLength >> (8 * i)) & 0xFF);
    return bytes + header + std::string(dataBytes, '\x01');
}

// Pads the header to 8 bytes, as writers do, so that data offset 0 is aligned.
std::string fileBytes(std::string header, std::size_t dataBytes) {
    // A 13-byte header gets (8 - 5) % 8 = 3 spaces. The outer % 8 keeps a header of 16 bytes from
    // gaining 8 more. With the 8-byte length field in front, the data then starts at a multiple of
    // 8.
    header.append((8 - header.size() % 8) % 8, ' ');
    return fileBytes(header, dataBytes, header.size());
}

TEST(SafeTensorsTest, WrittenTensorsReadBackAlignedWithTheirMetadata) {
    TestFolder folder;
    SafeTensorsWriter writer;
    const std::vector<Half> halves{Half(1.5f), Half(-2.0f), Half(0.25f)};
    const std::vector<float> floats{1, 2, 3, 4, 5, 6};
    const std::vector<std::int32_t> ints{7, -8};
    // The three halves take 6 bytes, so a float32 tensor placed right behind them would start at
    // offset 6, which is not a multiple of 4.
    writer.add<Half>("model.encoder.conv1.bias", {3}, halves);  // written last: widest types go first
    writer.add<float>("model.encoder.conv1.weight", {2, 3}, floats);
    writer.add<std::int32_t>("ids", {1, 2}, ints);
    writer.setMetadata("format", "pt");
    writer.write(folder / "w.safetensors");

    const auto file = SafeTensors::open(folder / "w.safetensors");
    // The names come back in alphabetical order, not in the order of the add calls.
    EXPECT_EQ(file->names(),
              (std::vector<std::string>{"ids", "model.encoder.conv1.bias", "model.encoder.conv1.weight"}));
    EXPECT_EQ(file->metadata().at("format"), "pt");
    const auto& weight = file->require("model.encoder.conv1.weight", DataType::float32, {2, 3});
    EXPECT_EQ(std::vector<float>(weight.values<float>().begin(), weight.values<float>().end()), floats);
    const auto& bias = file->require("model.encoder.conv1.bias", DataType::float16, {3});
    EXPECT_EQ(bias.values<Half>()[1], Half(-2.0f));
    EXPECT_EQ(file->require("ids", DataType::int32, {1, 2}).values<std::int32_t>()[1], -8);
    for (const auto& name : file->names()) {
        const auto* tensor = file->find(name);
        // This tests the address in memory, not the offset in the file, because values<T>() hands
        // out typed access to these bytes.
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(tensor->bytes) % elementSize(tensor->dataType), 0u) << name;
    }
    EXPECT_EQ(file->find("absent"), nullptr);
    EXPECT_THROW(file->require("ids", DataType::float32, {1, 2}), ModelLoadError);
    // {2} holds as many elements as {1, 2}, but the shape must match exactly, not just the count.
    EXPECT_THROW(file->require("ids", DataType::int32, {2}), ModelLoadError);
}

TEST(SafeTensorsTest, MalformedFilesAreRefusedWithTheFileAndTheProblem) {
    const std::string f32 = R"("dtype":"F32")";
    struct Case {
        // Also becomes the file's name, so it must be unique and free of slashes.
        const char* what;
        std::string bytes;
        const char* problem;
    };
    // Apart from the flaw under test, a header should be sound, or another check may answer first.
    // The [0, 16] range fits its 16 data bytes, so only the 2 * 3 * 4 = 24 bytes of the shape
    // disagree. [1, 5] has the right 4 bytes but an odd start. [0, 8] and [4, 12] both lie inside
    // 12 bytes and share bytes 4 to 7. The huge length is 2^64 - 1: adding the 8 bytes of the
    // length field would wrap round to 7 and seem to fit.
    const Case cases[] = {
        {"empty file", "", "truncated"},
        {"shorter than the length field", std::string(5, '\0'), "truncated"},
        {"header overrunning the file", fileBytes("{}", 0, 1000), "overruns the file"},
        {"huge header length", fileBytes("{}", 0, ~0ull), "overruns the file"},
        {"header that is not JSON", fileBytes("{\"a\":", 0), "not valid JSON"},
        {"header that is a list", fileBytes("[]", 0), "not a JSON object"},
        {"offsets past the data", fileBytes(R"({"t":{)" + f32 + R"(,"shape":[2],"data_offsets":[0,8]}})", 4),
         "lie outside the data"},
        {"offsets reversed", fileBytes(R"({"t":{)" + f32 + R"(,"shape":[0],"data_offsets":[4,0]}})", 4),
         "lie outside the data"},
        {"shape and dtype needing other bytes",
         fileBytes(R"({"t":{)" + f32 + R"(,"shape":[2,3],"data_offsets":[0,16]}})", 16), "needs 24 bytes"},
        {"shape product overflowing",
         fileBytes(R"({"t":{)" + f32 + R"(,"shape":[4294967296,4294967296,4],"data_offsets":[0,4]}})", 4), "overflows"},
        {"negative shape entry", fileBytes(R"({"t":{)" + f32 + R"(,"shape":[-1],"data_offsets":[0,4]}})", 4),
         "invalid shape"},
        {"unsupported dtype", fileBytes(R"({"t":{"dtype":"F64","shape":[2],"data_offsets":[0,4]}})", 4),
         "unsupported dtype F64"},
        {"missing offsets", fileBytes(R"({"t":{)" + f32 + R"(,"shape":[1]}})", 4), "data_offsets"},
        {"misaligned data", fileBytes(R"({"t":{)" + f32 + R"(,"shape":[1],"data_offsets":[1,5]}})", 8), "not aligned"},
        {"metadata that is not text", fileBytes(R"({"__metadata__":{"a":1}})", 0), "not a string"},
        {"overlapping tensors",
         fileBytes(R"({"a":{)" + f32 + R"(,"shape":[2],"data_offsets":[0,8]},"b":{)" + f32 +
                       R"(,"shape":[2],"data_offsets":[4,12]}})",
                   12),
         "share bytes"},
    };
    TestFolder folder;
    for (const auto& c : cases) {
        const auto path = folder.write(std::string(c.what) + ".safetensors", c.bytes);
        try {
            SafeTensors::open(path);
            ADD_FAILURE() << c.what << " was accepted";
        } catch (const ModelLoadError& error) {
            const std::string message = error.what();
            EXPECT_NE(message.find(path.string()), std::string::npos) << message;
            EXPECT_NE(message.find(c.problem), std::string::npos) << c.what << ": " << message;
        }
    }
    // Not a weights file at all; a FIFO would have blocked the open forever.
    ASSERT_EQ(::mkfifo((folder / "pipe.safetensors").c_str(), 0600), 0);
    // These are told apart by what the path is, before there are contents to judge, and each kind
    // has wording of its own.
    const std::pair<std::filesystem::path, const char*> others[] = {
        {folder / "missing.safetensors", "no such file"},
        {folder.path(), "a folder, not a file"},
        {folder / "pipe.safetensors", "a pipe, not a regular file"},
    };
    for (const auto& [path, problem] : others) {
        try {
            SafeTensors::open(path);
            ADD_FAILURE() << path << " was accepted";
        } catch (const ModelLoadError& error) {
            EXPECT_NE(std::string(error.what()).find(problem), std::string::npos) << error.what();
        }
    }
}

}  // namespace
}  // namespace platform::ml
