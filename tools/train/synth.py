"""Speech synthesised with espeak-ng and sox at 16 kHz, and the engine's log-mel features of a 30 s window."""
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
