/*
 * Wraps a forward and an inverse FFmpeg real transform of one length, both set up in the
 * constructor. Each call checks the caller's spans, copies the input into buffers held by Impl,
 * runs the transform between those buffers and copies the result out. Both directions share the
 * two buffers, so a call overwrites what the last one left there.
 */
#include "platform/audio/RealFFT.h"

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

extern "C" {
#include <libavutil/tx.h>
}

namespace platform::audio {

struct RealFFT::Impl {
    AVTXContext* forward = nullptr;
    AVTXContext* inverse = nullptr;
    av_tx_fn forwardFn = nullptr;
    av_tx_fn inverseFn = nullptr;
    // The transforms read and write these (the inverse overwrites its input); their own alignment is not asked.
    std::vector<float> samples;
    std::vector<AVComplexFloat> bins;

    // Also runs when the constructor throws, since impl_ is complete by then; av_tx_uninit accepts
    // a context that is still null.
    ~Impl() {
        av_tx_uninit(&forward);
        av_tx_uninit(&inverse);
    }
};

RealFFT::RealFFT(std::size_t length) : length_(length), impl_(std::make_unique<Impl>()) {
    // Checked before the cast below, as FFmpeg takes the length as an int.
    if (length < 2 || length % 2 != 0 || length > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
        throw std::invalid_argument("no real transform of length " + std::to_string(length));
    }
    const float scale = 1.0f;
    const int n = static_cast<int>(length);
    if (av_tx_init(&impl_->forward, &impl_->forwardFn, AV_TX_FLOAT_RDFT, 0, n, &scale, AV_TX_UNALIGNED) < 0 ||
        av_tx_init(&impl_->inverse, &impl_->inverseFn, AV_TX_FLOAT_RDFT, 1, n, &scale, AV_TX_UNALIGNED) < 0) {
        throw std::invalid_argument("FFmpeg has no real transform of length " + std::to_string(length));
    }
    impl_->samples.resize(length);
    // Length 8 gives 5 bins, 0 to 4.
    impl_->bins.resize(bins());
}

RealFFT::~RealFFT() = default;

void RealFFT::forward(std::span<const float> signal, std::span<std::complex<float>> spectrum) {
    // The copies below trust these sizes: a longer signal would run past `samples`.
    if (signal.size() != length_ || spectrum.size() != bins()) throw std::invalid_argument("RealFFT: wrong sizes");
    std::copy(signal.begin(), signal.end(), impl_->samples.begin());
    // The last argument is the distance in bytes between input values: one float here, one complex
    // value in the inverse.
    impl_->forwardFn(impl_->forward, impl_->bins.data(), impl_->samples.data(), sizeof(float));
    std::transform(impl_->bins.begin(), impl_->bins.end(), spectrum.begin(),
                   [](const AVComplexFloat& c) { return std::complex<float>(c.re, c.im); });
}

void RealFFT::inverse(std::span<const std::complex<float>> spectrum, std::span<float> signal) {
    if (signal.size() != length_ || spectrum.size() != bins()) throw std::invalid_argument("RealFFT: wrong sizes");
    // Working on a copy keeps the caller's spectrum intact.
    std::transform(spectrum.begin(), spectrum.end(), impl_->bins.begin(), [](const std::complex<float>& c) {
        return AVComplexFloat{c.real(), c.imag()};
    });
    impl_->inverseFn(impl_->inverse, impl_->samples.data(), impl_->bins.data(), sizeof(AVComplexFloat));
    std::copy(impl_->samples.begin(), impl_->samples.end(), signal.begin());
}

}  // namespace platform::audio
