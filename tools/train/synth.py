"""Speech windows synthesised with espeak-ng and sox, as the engine sees them: 30 s of 16 kHz audio (speech
padded with silence), its log-mel spectrogram, and the target tokens of the window."""
import os
import subprocess

import numpy as np

import texts

RATE = 16000
WINDOW = 30 * RATE
N_FFT, HOP = 400, 160
FILTERS = np.load(os.path.join(texts.SHARED, "whisper-assets", "mel_filters.npz"))["mel_80"].astype(np.float32)
HANN = (0.5 - 0.5 * np.cos(2 * np.pi * np.arange(N_FFT) / N_FFT)).astype(np.float32)

VOICES = {"en": ["en", "en-us", "en-gb-x-rp", "en-gb-scotland"], "ru": ["ru", "ru-lv"]}
VARIANTS = ["", "m1", "m2", "m3", "m5", "m6", "m7", "f1", "f2", "f4", "f5"]
HELD_OUT_VARIANT = "m4"  # test speech only


def log_mel(audio):
    """[80, 3000] features of 30 s of audio: periodic Hann, last frame dropped, log10, max - 8, (x + 4) / 4."""
    padded = np.pad(audio.astype(np.float32), N_FFT // 2, mode="reflect")
    count = 1 + (len(padded) - N_FFT) // HOP
    frames = np.lib.stride_tricks.as_strided(padded, (count, N_FFT), (padded.strides[0] * HOP, padded.strides[0]))
    power = np.abs(np.fft.rfft(frames * HANN, axis=1)).astype(np.float32) ** 2
    log = np.log10(np.maximum(FILTERS @ power[:-1].T, 1e-10))
    log = np.maximum(log, log.max() - 8.0)
    return ((log + 4.0) / 4.0).astype(np.float32)


def speak(text, language, rng, variant=None, clean=False):
    """16 kHz float speech of `text` from a random voice, speed and pitch, with sox tempo and gain."""
    voice = rng.choice(VOICES[language])
    variant = rng.choice(VARIANTS) if variant is None else variant
    speed, pitch = rng.randint(130, 195), rng.randint(25, 75)
    espeak = ["espeak-ng", "-v", voice + ("+" + variant if variant else ""), "-s", str(speed), "-p", str(pitch),
              "--stdout", text]
    effects = [] if clean else ["tempo", "%.3f" % rng.uniform(0.92, 1.08), "vol", "%.3f" % rng.uniform(0.25, 1.0)]
    wav = subprocess.run(espeak, check=True, capture_output=True).stdout
    raw = subprocess.run(["sox", "-t", "wav", "-", "-r", str(RATE), "-c", "1", "-t", "raw", "-e", "float", "-b",
                          "32", "-"] + effects, input=wav, check=True, capture_output=True).stdout
    audio = np.frombuffer(raw, dtype=np.float32).copy()
    if clean:
        audio *= 0.5 / max(np.abs(audio).max(), 1e-6)
    return audio


def speech_edges(audio):
    """First and last 10 ms frame louder than 1/30 of the loudest, in seconds."""
    frames = audio[:len(audio) // 160 * 160].reshape(-1, 160)
    rms = np.sqrt((frames ** 2).mean(axis=1) + 1e-12)
    loud = np.nonzero(rms > rms.max() / 30)[0]
    return loud[0] * 0.01, (loud[-1] + 1) * 0.01


def add_noise(audio, rng, nprng):
    """White or brown noise at a random signal-to-noise ratio, or none."""
    kind = rng.random()
    if kind < 0.25:
        return audio
    noise = nprng.standard_normal(len(audio)).astype(np.float32)
    if kind < 0.6:
        noise = np.cumsum(noise)
        noise -= np.convolve(noise, np.ones(400) / 400, mode="same")
    speech = audio[np.abs(audio) > 1e-4]
    power = float((speech ** 2).mean()) if len(speech) else 1e-4
    snr = rng.uniform(8, 40)
    noise *= np.sqrt(power / 10 ** (snr / 10) / max(float((noise ** 2).mean()), 1e-12))
    return audio + noise


def timestamp(seconds):
    return texts.TIMESTAMP_BEGIN + int(round(min(max(seconds, 0.0), 30.0) / 0.02))


class Phrase:
    def __init__(self, text, language, audio):
        self.text, self.language, self.audio = text, language, audio
        self.start, self.end = speech_edges(audio)


def layout(rng, phrases, lo, hi):
    """Offsets in seconds placing the phrases in order inside [lo, hi] with gaps of at least 0.4 s; None if
    they do not fit."""
    durations = [len(p.audio) / RATE for p in phrases]
    slack = (hi - lo) - sum(durations) - 0.4 * (len(phrases) - 1)
    if slack < 0:
        return None
    cuts = sorted(rng.uniform(0, slack) for _ in range(len(phrases)))
    offsets, t = [], lo
    for i, d in enumerate(durations):
        t += cuts[i] - (cuts[i - 1] if i else 0) + (0.4 if i else 0)
        offsets.append(t)
        t += d
    return offsets


def targets(tokenizer, phrases, offsets, language, timestamps):
    prompt = [texts.SOT, texts.LANGUAGE[language], texts.TRANSCRIBE]
    if not phrases:
        return prompt + [texts.NO_TIMESTAMPS, texts.EOT]
    if not timestamps:
        body = tokenizer.encode("".join(" " + p.text for p in phrases))
        return prompt + [texts.NO_TIMESTAMPS] + body + [texts.EOT]
    body = []
    for p, offset in zip(phrases, offsets):
        body += [timestamp(offset + p.start - 0.01)] + tokenizer.encode(" " + p.text) + \
                [timestamp(offset + p.end + 0.01)]
    return prompt + body + [texts.EOT]


def window(rng, tokenizer, words, kind, positions, test=False):
    """One training or test window: (mel crop [80, 2 positions], first position, tokens, audio).

    kinds: "start" one phrase near the window start, "single" one phrase anywhere in the crop, "pair" two
    phrases in the crop, "multi" two to four phrases anywhere in 30 s, "late" one or two phrases anywhere in
    30 s with the crop around them, "noise" no speech."""
    nprng = np.random.default_rng(rng.getrandbits(32))
    language = rng.choice(("en", "ru"))
    span = positions * 0.02
    count = {"start": 1, "single": 1, "pair": 2, "multi": rng.randint(2, 4), "late": rng.randint(1, 2 if positions >= 500 else 1),
             "noise": 0}[kind]
    variant = HELD_OUT_VARIANT if test else None
    while True:
        phrases = []
        for _ in range(count):
            text = texts.random_phrase(rng, language, words[language], test)
            v = variant if variant is not None else rng.choice(VARIANTS)
            phrases.append(Phrase(text, language, speak(text, language, rng, v)))
        if kind == "start":
            offsets = layout(rng, phrases, 0.0, min(span, len(phrases[0].audio) / RATE + rng.choice((0.3, 3.0))))
        elif kind in ("multi", "late"):
            offsets = layout(rng, phrases, 0.0, 30.0)
        else:
            offsets = layout(rng, phrases, 0.0, span)
        fits = kind != "late" or positions >= 1500 or offsets is None or \
            offsets[-1] + len(phrases[-1].audio) / RATE - offsets[0] < span - 0.1
        if offsets is not None and fits:
            break
    audio = np.zeros(WINDOW, dtype=np.float32)
    for p, offset in zip(phrases, offsets):
        begin = int(offset * RATE)
        audio[begin:begin + len(p.audio)] += p.audio[:WINDOW - begin]
    if kind == "noise":
        begin, end = sorted(int(rng.uniform(0, 30) * RATE) for _ in range(2))
        audio[begin:end] = nprng.standard_normal(end - begin) * 10 ** rng.uniform(-4, -1.3)
    else:
        audio = add_noise(audio, rng, nprng)
    first = 0
    if kind == "late" and positions < 1500:
        lo = max(0, int((offsets[-1] + len(phrases[-1].audio) / RATE) / 0.02) + 1 - positions)
        hi = min(1500 - positions, int(offsets[0] / 0.02))
        first = rng.randint(lo, max(lo, hi))
    mel = log_mel(audio)[:, 2 * first:2 * (first + positions)]
    tokens = targets(tokenizer, phrases, offsets, language, rng.random() < 0.5)
    return mel, first, tokens, audio
