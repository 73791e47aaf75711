"""Speech synthesised with espeak-ng and sox at 16 kHz, and the engine's log-mel features of a 30 s window."""
import os
import subprocess

import numpy as np
import torch

import texts

RATE = 16000
WINDOW = 30 * RATE
N_FFT, HOP = 400, 160
FILTERS = torch.from_numpy(np.load(os.path.join(texts.SHARED, "whisper-assets", "mel_filters.npz"))["mel_80"])

VOICES = {"en": ["en", "en-us", "en-gb-x-rp", "en-gb-scotland", "en-gb-x-gbclan", "en-gb-x-gbcwmd", "en-029",
                  "en-us-nyc"],
          "ru": ["ru", "ru-lv"]}
VARIANTS = ["", "m1", "m2", "m3", "m5", "m6", "m7", "f1", "f2", "f4", "f5", "adam", "Alex", "Andy", "Annie",
            "benjamin", "david", "Denis", "edward", "iven", "john", "klatt", "linda", "max", "Mike", "paul", "robert",
            "steph", "travis", "victor"]
HELD_OUT_VARIANT = "m4"  # test speech only
UNLIKE_TRAINING_VARIANTS = ["f3", "m8"]  # test speech only


def log_mel(audio):
    """[B, 80, L / 160] features of audio [B, L], as the engine's feature extractor computes them: periodic Hann,
    centred reflect-padded frames, last frame dropped, log10, floor at max - 8 per window, (x + 4) / 4."""
    spectrum = torch.stft(audio, N_FFT, HOP, window=torch.hann_window(N_FFT), center=True, pad_mode="reflect",
                          return_complex=True)
    power = spectrum[..., :-1].abs() ** 2
    log = torch.clamp(FILTERS @ power, min=1e-10).log10()
    log = torch.maximum(log, log.amax(dim=(1, 2), keepdim=True) - 8.0)
    return (log + 4.0) / 4.0


def speak(text, language, rng):
    """16 kHz float speech of `text` from a random training voice, variant, speed and pitch, with a slight sox
    tempo change; now and then much faster or slower, as people dictate."""
    voice = rng.choice(VOICES[language])
    variant = rng.choice(VARIANTS)
    speed, pitch = rng.choice((rng.randint(130, 195), rng.randint(105, 240))), rng.randint(15, 85)
    espeak = ["espeak-ng", "-v", voice + ("+" + variant if variant else ""), "-s", str(speed), "-p", str(pitch),
              "--stdout", text]
    effects = ["tempo", "%.3f" % rng.uniform(0.9, 1.1)]  # gain is the trainer's, per window
    wav = subprocess.run(espeak, check=True, capture_output=True).stdout
    raw = subprocess.run(["sox", "-t", "wav", "-", "-r", str(RATE), "-c", "1", "-t", "raw", "-e", "float", "-b",
                          "32", "-"] + effects, input=wav, check=True, capture_output=True).stdout
    return np.frombuffer(raw, dtype=np.float32).copy()


def speech_edges(audio):
    """First and last 10 ms frame louder than 1/30 of the loudest, in seconds."""
    frames = audio[:len(audio) // 160 * 160].reshape(-1, 160)
    rms = np.sqrt((frames ** 2).mean(axis=1) + 1e-12)
    loud = np.nonzero(rms > rms.max() / 30)[0]
    return loud[0] * 0.01, (loud[-1] + 1) * 0.01
