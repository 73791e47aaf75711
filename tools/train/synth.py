"""Speech synthesised at 16 kHz with espeak-ng, and with Festival and Flite voices built from recordings of
people; and the engine's log-mel features of a 30 s window."""
import os
import subprocess
import tempfile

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

# Voices made from recordings of people (diphones, unit selection, HMMs trained on one speaker), far nearer to
# people than espeak-ng's formant voices: (program, voice).
RECORDED_VOICES = {"en": [("festival", "kal_diphone"), ("festival", "ked_diphone"),
                          ("festival", "cmu_us_slt_arctic_hts"), ("flite", "kal16"), ("flite", "awb"),
                          ("flite", "slt"), ("flite", "kal")],
                   "ru": [("festival", "msu_ru_nsh_clunits")]}
HELD_OUT_RECORDED_VOICE = ("flite", "rms")  # test speech only


def log_mel(audio, warps=None):
    """[B, 80, L / 160] features of audio [B, L], as the engine's feature extractor computes them: periodic Hann,
    centred reflect-padded frames, last frame dropped, log10, floor at max - 8 per window, (x + 4) / 4. warps [B]:
    each window's spectrum stretched along the frequency axis by its factor (what was at f moves to f times the
    factor), as a shorter or longer vocal tract would put it."""
    spectrum = torch.stft(audio, N_FFT, HOP, window=torch.hann_window(N_FFT), center=True, pad_mode="reflect",
                          return_complex=True)
    power = spectrum[..., :-1].abs() ** 2
    if warps is not None:
        bins = power.shape[1]
        source = (torch.arange(bins, dtype=torch.float32)[None, :] / warps[:, None]).clamp(max=bins - 1)
        low = source.floor().long()
        high = (low + 1).clamp(max=bins - 1)
        weight = (source - low)[..., None]
        index = (lambda i: i[..., None].expand(-1, -1, power.shape[2]))
        power = power.gather(1, index(low)) * (1 - weight) + power.gather(1, index(high)) * weight
    log = torch.clamp(FILTERS @ power, min=1e-10).log10()
    log = torch.maximum(log, log.amax(dim=(1, 2), keepdim=True) - 8.0)
    return (log + 4.0) / 4.0


def wav_samples(wav, effects=()):
    """16 kHz mono float samples of a WAV file's bytes, through sox and its effects."""
    raw = subprocess.run(["sox", "-t", "wav", "-", "-r", str(RATE), "-c", "1", "-t", "raw", "-e", "float", "-b",
                          "32", "-"] + list(effects), input=wav, check=True, capture_output=True).stdout
    return np.frombuffer(raw, dtype=np.float32).copy()


def speak(text, language, rng):
    """16 kHz float speech of `text` from a random training voice, variant, speed and pitch, with a slight sox
    tempo change; now and then much faster or slower, as people dictate."""
    voice = rng.choice(VOICES[language])
    variant = rng.choice(VARIANTS)
    speed, pitch = rng.choice((rng.randint(130, 195), rng.randint(105, 240))), rng.randint(15, 85)
    espeak = ["espeak-ng", "-v", voice + ("+" + variant if variant else ""), "-s", str(speed), "-p", str(pitch),
              "--stdout", text]
    effects = ["tempo", "%.3f" % rng.uniform(0.9, 1.1)]  # gain is the trainer's, per window
    return wav_samples(subprocess.run(espeak, check=True, capture_output=True).stdout, effects)


def speak_recorded(items, voice):
    """16 kHz float speech of each (text, duration stretch) from one recorded voice: Festival reads them all in
    one run, since loading a unit-selection voice takes seconds; Flite is quick to start."""
    program, name = voice
    if program == "flite":
        out = []
        for text, stretch in items:
            with tempfile.NamedTemporaryFile(suffix=".wav") as wav:
                subprocess.run(["flite", "-voice", name, "--setf", "duration_stretch=%.3f" % stretch, "-t", text,
                                "-o", wav.name], check=True, capture_output=True)
                out.append(wav_samples(wav.read()))
        return out
    with tempfile.TemporaryDirectory() as folder:
        script = ["(voice_%s)" % name]
        for i, (text, stretch) in enumerate(items):
            # Our texts hold letters, spaces, apostrophes and hyphens only: nothing to escape in a Scheme string.
            script += ["(Parameter.set 'Duration_Stretch %.3f)" % stretch,
                       '(utt.save.wave (utt.synth (Utterance Text "%s")) "%s/%d.wav" \'riff)' % (text, folder, i)]
        with open(os.path.join(folder, "script.scm"), "w", encoding="utf-8") as f:
            f.write("\n".join(script) + "\n")
        subprocess.run(["festival", "-b", os.path.join(folder, "script.scm")], check=True, capture_output=True)
        out = []
        for i in range(len(items)):
            with open(os.path.join(folder, "%d.wav" % i), "rb") as f:
                out.append(wav_samples(f.read()))
        return out


def speech_edges(audio):
    """First and last 10 ms frame louder than 1/30 of the loudest, in seconds."""
    frames = audio[:len(audio) // 160 * 160].reshape(-1, 160)
    rms = np.sqrt((frames ** 2).mean(axis=1) + 1e-12)
    loud = np.nonzero(rms > rms.max() / 30)[0]
    return loud[0] * 0.01, (loud[-1] + 1) * 0.01
