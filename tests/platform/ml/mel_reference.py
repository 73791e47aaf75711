"""Independent log-mel reference for the runtime's mel-spectrogram model, in NumPy.

  mel_reference.py mel AUDIO.f32 N_MELS FILTERS.npz OUT.f32   log-mel features [N_MELS, 3000], float32
  mel_reference.py filters N_MELS FILTERS.npz OUT.f32         the archive's filterbank [N_MELS, 201]
"""
import sys

import numpy as np

N_FFT = 400
HOP = 160


def log_mel(audio, filters):
    padded = np.pad(audio.astype(np.float64), N_FFT // 2, mode="reflect")
    window = 0.5 - 0.5 * np.cos(2 * np.pi * np.arange(N_FFT) / N_FFT)  # periodic Hann
    count = 1 + (len(padded) - N_FFT) // HOP
    frames = padded[np.arange(N_FFT)[None, :] + HOP * np.arange(count)[:, None]]
    power = np.abs(np.fft.rfft(frames * window, axis=1)) ** 2
    mel = filters.astype(np.float64) @ power[:-1].T  # the last frame is dropped
    log = np.log10(np.maximum(mel, 1e-10))
    log = np.maximum(log, log.max() - 8.0)
    return (log + 4.0) / 4.0


def main(argv):
    if argv[1] == "mel":
        audio = np.fromfile(argv[2], dtype=np.float32)
        filters = np.load(argv[4])["mel_%d" % int(argv[3])]
        log_mel(audio, filters).astype(np.float32).tofile(argv[5])
    elif argv[1] == "filters":
        np.load(argv[3])["mel_%d" % int(argv[2])].astype(np.float32).tofile(argv[4])
    else:
        raise SystemExit(__doc__)


if __name__ == "__main__":
    main(sys.argv)
