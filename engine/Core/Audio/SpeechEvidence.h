#pragma once

#include <cstdint>
#include <span>

namespace sonara {

// What a recording shows of speech, judged from the signal alone: the model's own no-speech probability can
// be near zero for a steady tone. Speech keeps changing: its spectral envelope moves from sound to sound and
// the pitch of its voiced stretches glides. Tones, hum, fan and other steady noise, and bursts or clicks of one
// of these switched on and off, hold still between their switches, so each count below stays at or near zero
// for them. Counts are of 10 ms frames of a 16 kHz mono recording.
struct SpeechEvidence {
    // Frames where the spectral envelope 50 ms before and 50 ms after differs, away from sudden onsets and
    // offsets (where a switched steady sound changes too).
    std::int64_t changingFrames = 0;
    // Frames whose spectral envelope is unlike any the recording held 0.1 to 1.5 s before: a recurring pair of
    // sounds (on and off, two alternating tones) is new only once.
    std::int64_t novelFrames = 0;
    // Voiced frames whose pitch rises or falls by more than 3 % within 60 ms.
    std::int64_t glidingFrames = 0;

    // A score of this much holds speech: the shortest words give a few changing frames and little more,
    // while steady sounds give none.
    static constexpr std::int64_t speechScore = 3;

    // A glide weighs double: it is the surest mark of a voice, and one syllable has few frames of it.
    std::int64_t score() const { return changingFrames + novelFrames + 2 * glidingFrames; }
    bool holdsSpeech() const { return score() >= speechScore; }

    // The evidence of `samples`, 16 kHz mono. Its own silences set the noise floor (its quietest tenth, band
    // by band), so a steady background adds nothing whatever its level.
    static SpeechEvidence of(std::span<const float> samples);
};

}  // namespace sonara
