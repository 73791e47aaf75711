/*
 * Serves ranges of samples from an array in place, or from a file through a sliding buffer that is
 * filled on demand. For a file, each request first drops what was released, then reads pieces
 * until the buffer reaches the wanted end. The stream only moves forward, so going back, or
 * reading on after a full count, restarts the file and skips to the place needed. Filling and
 * dropping change the buffer, which is why a returned span lasts only until the next call.
 */
#include "engine/Core/Audio/SampleSource.h"

#include <algorithm>
#include <chrono>

#include "engine/Core/Audio/AudioFileStream.h"
#include "platform/sys/Elapsed.h"

namespace sonara {

std::span<const float> ArraySampleSource::samples(std::int64_t start, std::int64_t count) {
    if (start < 0 || start >= size() || count <= 0) return {};
    // Comparing with what remains avoids computing start + count, which could overflow.
    return samples_.subspan(static_cast<std::size_t>(start), static_cast<std::size_t>(std::min(count, size() - start)));
}

FileSampleSource::FileSampleSource(const std::string& path, const AudioInputConfig::ChannelMode& channelMode) {
    const auto start = std::chrono::steady_clock::now();
    stream_ = std::make_unique<AudioFileStream>(path, channelMode);
    readingSeconds_ += platform::sys::secondsSince(start);
}

// Defined here because the unique_ptr needs the complete AudioFileStream to destroy it.
FileSampleSource::~FileSampleSource() = default;

std::int64_t FileSampleSource::expectedCount() const { return count_.value_or(stream_->expectedCount()); }

bool FileSampleSource::readPiece(std::vector<float>& samples) {
    const auto start = std::chrono::steady_clock::now();
    const bool read = stream_->read(samples);
    readingSeconds_ += platform::sys::secondsSince(start);
    // The position at the end of reading is the real count, and from then on it replaces the
    // declared one.
    if (!read) count_ = stream_->position();
    return read;
}

void FileSampleSource::dropReleased() {
    // The mark may lie beyond the buffer: with 1000 samples held from 0 and a release at 1500, all
    // 1000 go and base_ becomes 1000.
    const auto drop = std::clamp<std::int64_t>(released_ - base_, 0, static_cast<std::int64_t>(held_.size()));
    held_.erase(held_.begin(), held_.begin() + drop);
    base_ += drop;
}

void FileSampleSource::fillTo(std::int64_t end) {
    dropReleased();
    if (heldEnd() >= end || (count_ && heldEnd() >= *count_)) return;
    // After a count the file was read past what is held; a sample asked for again was dropped.
    if (stream_->position() != heldEnd()) continueFrom(heldEnd());
    while (heldEnd() < end && readPiece(held_)) {
        peakHeld_ = std::max(peakHeld_, static_cast<std::int64_t>(held_.size()));
        // Dropping after each piece keeps a skip to a far start from piling up samples already
        // released.
        dropReleased();
    }
}

void FileSampleSource::continueFrom(std::int64_t position) {
    const auto start = std::chrono::steady_clock::now();
    stream_->rewind();
    readingSeconds_ += platform::sys::secondsSince(start);
    std::vector<float> piece;
    while (stream_->position() <= position) {
        piece.clear();
        const std::int64_t pieceStart = stream_->position();
        if (!readPiece(piece)) return;
        // Only the piece that passes the position is kept, from the position on: for 1000 and a
        // piece covering 600 to 1200, its first 400 samples are skipped.
        if (stream_->position() > position) {
            held_.insert(held_.end(), piece.begin() + (position - pieceStart), piece.end());
            peakHeld_ = std::max(peakHeld_, static_cast<std::int64_t>(held_.size()));
        }
    }
}

std::int64_t FileSampleSource::countUpTo(std::int64_t limit) {
    if (count_) return std::min(*count_, limit);
    if (limit <= heldEnd()) return limit;
    if (limit - std::max(base_, released_) > lookAheadLimit) return std::min(count(), limit);
    fillTo(limit);
    return std::min(heldEnd(), limit);
}

std::int64_t FileSampleSource::count() {
    if (count_) return *count_;
    // Read on from wherever the file is, keeping nothing: the next fill starts the file again if it must.
    std::vector<float> rest;
    while (readPiece(rest)) rest.clear();
    return *count_;
}

std::span<const float> FileSampleSource::samples(std::int64_t start, std::int64_t count) {
    if (start < 0 || count <= 0) return {};
    if (start < base_) {
        held_.clear();
        base_ = start;
    }
    // The mark must come back to start, or fillTo would drop the very samples asked for.
    released_ = std::min(released_, start);
    fillTo(advanced(start, count));
    const std::int64_t from = start - base_;
    const auto held = static_cast<std::int64_t>(held_.size());
    if (from >= held) return {};
    return {held_.data() + from, static_cast<std::size_t>(std::min(count, held - from))};
}

void FileSampleSource::release(std::int64_t position) { released_ = std::max(released_, position); }

}  // namespace sonara
