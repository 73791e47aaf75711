// whisper_footprint: the peak resident memory and warm load time of a generated Whisper model, measured
// in a process that does nothing else.
//
//   whisper_footprint [--json] tiny|base|large-v3-turbo [CACHE]
//
// CACHE keeps the generated model between runs (default: $TMPDIR or /tmp, then parlo-bench-models-SIZE;
// large-v3-turbo's is 1.6 GB, delete it with rm -rf). When it holds none, a forked child writes it: the
// writer holds several times the weights in memory, which must not count here. This process then loads
// the encoder and the decoder twice (the first load fills the page cache, the second is timed), runs one
// encoder window and 64 decoder steps, and compares its peak resident memory (VmHWM, which counts the
// mapped weights it touched) with the allowance
//   weight bytes on disk x 1.15 + KV cache bytes + 100 MB
// where the KV cache is the decoder's self-attention cache (2 x layers x width x n_text_ctx) and the
// cross-attention keys and values (2 x layers x n_audio_ctx x width), both 16-bit.
// Targets: peak <= allowance; the warm load of large-v3-turbo <= 0.5 s.
// It also gives the peak of each part (the loads, the encoder window, the decoder steps), the kernel's
// high-water mark being reset between them (/proc/self/clear_refs), to show where the peak comes from.

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <string_view>
#include <system_error>

#include "bench/platform/ml/ModelCache.h"
#include "platform/ml/AudioEncoderNetwork.h"
#include "platform/ml/Model.h"
#include "platform/ml/ThreadPool.h"
#include "tools/ml/DecoderState.h"

namespace {

namespace fs = std::filesystem;
using namespace platform::ml;
using Clock = std::chrono::steady_clock;

constexpr double megabyte = 1e6;
constexpr double warmLoadTarget = 0.5;  // seconds, for large-v3-turbo
constexpr int decoderSteps = 64;

int usage() {
    std::cerr << "usage: whisper_footprint [--json] tiny|base|large-v3-turbo [CACHE]\n"
                 "  CACHE keeps the generated model between runs (default "
              << bench::defaultModelCache("SIZE").string()
              << ");\n"
                 "  large-v3-turbo's takes 1.6 GB: delete it with rm -rf CACHE when done.\n";
    return 2;
}

// In a child process, so the writer's memory never shows in this one's peak.
void writeInChild(const fs::path& folder, std::string_view size) {
    std::cerr << "writing the " << size << " model into " << folder.string() << '\n';
    std::fflush(nullptr);
    const pid_t child = ::fork();
    if (child < 0) throw std::system_error(errno, std::generic_category(), "fork");
    if (child == 0) {
        int status = 0;
        try {
            bench::writeCachedWhisperModel(folder, size);
        } catch (const std::exception& error) {
            std::cerr << "whisper_footprint: " << error.what() << '\n';
            status = 1;
        }
        std::fflush(nullptr);
        ::_exit(status);
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0) {
        if (errno != EINTR) throw std::system_error(errno, std::generic_category(), "waitpid");
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error("the model was not written");
}

double weightBytesOnDisk(const bench::CachedWhisperModel& model) {
    double bytes = 0;
    for (const auto& folder : {model.audioEncoder, model.textDecoder}) {
        for (const auto& entry : fs::recursive_directory_iterator(folder)) {
            if (entry.is_regular_file() && entry.path().extension() == ".safetensors") {
                bytes += double(entry.file_size());
            }
        }
    }
    return bytes;
}

double kvCacheBytes(const tools::ml::WhisperDimensions& d) {
    const double layers = double(d.nTextLayer), width = double(d.nTextState);
    const double half = double(elementSize(DataType::float16));
    const double selfAttention = 2 * layers * width * double(d.nTextCtx) * half;
    const double crossAttention = 2 * layers * double(d.nAudioCtx) * width * half;
    return selfAttention + crossAttention;
}

// "VmHWM" (the peak) or "VmRSS" (now) from /proc/self/status.
double residentBytes(std::string_view field) {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with(field) && line[field.size()] == ':') {
            return double(std::stoull(line.substr(field.size() + 1))) * 1024;  // given in kB
        }
    }
    throw std::runtime_error("no " + std::string(field) + " in /proc/self/status");
}

// Sets the high-water mark to what the process holds now; false where the kernel does not let it.
bool resetPeak() {
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5";
    clear.flush();
    return bool(clear);
}

struct Footprint {
    double weightBytes = 0;
    double kvBytes = 0;
    double startBytes = 0;  // what the program holds before any model, to tell it from the models' share
    double peakBytes = 0;
    // The peak of each part, or 0 where the mark could not be reset.
    double loadPeakBytes = 0;
    double encoderPeakBytes = 0;
    double decoderPeakBytes = 0;
    double warmLoadSeconds = 0;
    double allowance() const { return weightBytes * 1.15 + kvBytes + 100 * megabyte; }
};

Footprint measure(const bench::CachedWhisperModel& model) {
    Footprint footprint;
    footprint.weightBytes = weightBytesOnDisk(model);
    footprint.kvBytes = kvCacheBytes(model.dimensions);
    footprint.startBytes = residentBytes("VmRSS");
    {
        const auto encoder = Model::load(model.audioEncoder);
        const auto decoder = Model::load(model.textDecoder);
    }
    const auto start = Clock::now();
    const auto encoder = Model::load(model.audioEncoder);
    const auto decoder = Model::load(model.textDecoder);
    footprint.warmLoadSeconds = std::chrono::duration<double>(Clock::now() - start).count();
    // Each part's peak, the mark reset after it: the overall peak is the largest.
    footprint.peakBytes = residentBytes("VmHWM");
    const bool parts = resetPeak();
    auto endPart = [&](double& partPeak) {
        const double peak = residentBytes("VmHWM");
        footprint.peakBytes = std::max(footprint.peakBytes, peak);
        if (parts) {
            partPeak = peak;
            resetPeak();
        }
    };
    if (parts) footprint.loadPeakBytes = footprint.peakBytes;

    const auto& d = model.dimensions;
    const FeatureProvider mel{
        {AudioEncoderNetwork::inputName, MultiArray({1, d.nMels, 1, 2 * d.nAudioCtx}, DataType::float16)}};
    const auto encoded = encoder->predict(mel);
    const MultiArray* embeds = encoded.featureValue(AudioEncoderNetwork::outputName);
    if (embeds == nullptr) {
        throw std::runtime_error("the encoder gave no " + std::string(AudioEncoderNetwork::outputName));
    }
    endPart(footprint.encoderPeakBytes);
    tools::ml::DecoderState state(*decoder);
    for (int t = 0; t < decoderSteps; ++t) state.step(440 + t, *embeds);
    endPart(footprint.decoderPeakBytes);
    return footprint;
}

void print(std::string_view size, const Footprint& f, bool json) {
    const auto threads = ThreadPool::shared().concurrency();
    const double ratio = f.peakBytes / f.allowance();
    if (json) {
        std::printf(
            "{\"size\": \"%.*s\", \"pool_threads\": %zu, \"weight_bytes\": %.0f, \"kv_cache_bytes\": %.0f, "
            "\"start_rss_bytes\": %.0f, \"peak_rss_bytes\": %.0f, \"load_peak_rss_bytes\": %.0f, "
            "\"encoder_peak_rss_bytes\": %.0f, \"decoder_peak_rss_bytes\": %.0f, \"allowance_bytes\": %.0f, "
            "\"peak_to_allowance\": %.4f, \"warm_load_s\": %.4f}\n",
            int(size.size()), size.data(), threads, f.weightBytes, f.kvBytes, f.startBytes, f.peakBytes,
            f.loadPeakBytes, f.encoderPeakBytes, f.decoderPeakBytes, f.allowance(), ratio, f.warmLoadSeconds);
        return;
    }
    std::printf("size               %.*s\n", int(size.size()), size.data());
    std::printf("pool threads       %zu\n", threads);
    std::printf("weights on disk    %.1f MB (the encoder's and decoder's .safetensors)\n", f.weightBytes / megabyte);
    std::printf("KV cache           %.1f MB (self- and cross-attention, 16-bit)\n", f.kvBytes / megabyte);
    std::printf("allowance          %.1f MB (weights x 1.15 + KV cache + 100 MB)\n", f.allowance() / megabyte);
    std::printf("RSS before loading %.1f MB\n", f.startBytes / megabyte);
    std::printf("peak RSS           %.1f MB\n", f.peakBytes / megabyte);
    if (f.loadPeakBytes > 0) {
        std::printf("  loading          %.1f MB\n", f.loadPeakBytes / megabyte);
        std::printf("  encoder window   %.1f MB\n", f.encoderPeakBytes / megabyte);
        std::printf("  decoder steps    %.1f MB (the cross-attention keys and values made, %d steps)\n",
                    f.decoderPeakBytes / megabyte, decoderSteps);
    }
    std::printf("peak / allowance   %.3f (target <= 1)\n", ratio);
    std::printf("warm load          %.3f s (encoder + decoder; target <= %.1f s for large-v3-turbo)\n",
                f.warmLoadSeconds, warmLoadTarget);
}

}  // namespace

int main(int argc, char** argv) {
    bool json = false;
    std::string size;
    fs::path cache;
    for (int i = 1; i < argc; ++i) {
        const std::string_view argument = argv[i];
        if (argument == "--json") {
            json = true;
        } else if (argument.starts_with("-") || !cache.empty()) {  // an unknown option, or a third name
            return usage();
        } else if (size.empty()) {
            size = argument;
        } else {
            cache = argument;
        }
    }
    if (!tools::ml::WhisperDimensions::named(size)) return usage();
    try {
        if (cache.empty()) cache = bench::defaultModelCache(size);
        auto model = bench::findCachedWhisperModel(cache, size);
        if (!model) {
            writeInChild(cache, size);
            model = bench::findCachedWhisperModel(cache, size);
            if (!model) throw std::runtime_error("no " + size + " model in " + cache.string());
        }
        print(size, measure(*model), json);
    } catch (const std::exception& error) {
        std::cerr << "whisper_footprint: " << error.what() << '\n';
        return 1;
    }
    return 0;
}
