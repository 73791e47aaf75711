"""What makes one speaker sound like many and one room like many: speed changes, room reverberation, the band
limits of microphones and telephones. All work on 16 kHz float audio and keep its length, except `speed`."""
import math

import numpy as np

RATE = 16000


def speed(audio, factor):
    """The audio played factor times faster, by resampling: tempo and pitch change together, as the formants do
    between a long vocal tract and a short one."""
    if factor == 1.0 or len(audio) < 2:
        return audio
    length = max(2, int(round(len(audio) / factor)))
    return np.interp(np.linspace(0, len(audio) - 1, length), np.arange(len(audio)), audio).astype(np.float32)


def room_response(rng, nprng):
    """An impulse response of a room: the direct sound, then exponentially decaying noise (reverberation time
    0.15 to 0.9 s) 3 to 12 dB below it or a little above in a bare room, after a few milliseconds."""
    rt60 = rng.uniform(0.15, 0.9)
    length = int(rt60 * RATE)
    t = np.arange(length) / RATE
    tail = nprng.standard_normal(length) * np.exp(-6.9 * t / rt60)
    delay = int(rng.uniform(0.002, 0.012) * RATE)
    tail[:delay] = 0
    ratio = 10 ** (-rng.uniform(-2, 12) / 10)  # reverberant to direct energy
    tail *= math.sqrt(ratio / max(float((tail ** 2).sum()), 1e-12))
    tail[0] = 1.0
    return tail.astype(np.float32)


def reverberate(audio, response):
    """audio convolved with response, cut to its own length (the reverberation past the end is dropped, as a
    recording that stops does)."""
    size = 1 << int(math.ceil(math.log2(len(audio) + len(response))))
    out = np.fft.irfft(np.fft.rfft(audio, size) * np.fft.rfft(response, size), size)[:len(audio)]
    return out.astype(np.float32)


def band(audio, low, high, tilt=0.0):
    """audio through a band-pass with the edges of fourth-order Butterworth filters at low and high Hz, and a
    spectral tilt of tilt dB an octave around 1 kHz."""
    spectrum = np.fft.rfft(audio)
    f = np.maximum(np.fft.rfftfreq(len(audio), 1 / RATE), 1.0)
    gain = 1 / np.sqrt(1 + (low / f) ** 8) / np.sqrt(1 + (f / high) ** 8)
    gain *= 10 ** (tilt * np.log2(f / 1000.0) / 20)
    return np.fft.irfft(spectrum * gain, len(audio)).astype(np.float32)


def mu_law(audio):
    """8-bit mu-law coding and back, as a telephone line carries speech."""
    peak = max(float(np.abs(audio).max()), 1e-9)
    x = np.clip(audio / peak, -1, 1)
    coded = np.round(np.sign(x) * np.log1p(255 * np.abs(x)) / math.log(256) * 127) / 127
    return (np.sign(coded) * np.expm1(np.abs(coded) * math.log(256)) / 255 * peak).astype(np.float32)


def telephone(audio):
    """300 to 3,400 Hz, sampled at 8 kHz and mu-law coded: what a telephone recording holds."""
    at8k = mu_law(below_4khz(band(audio, 300, 3400))[::2])
    up = np.zeros(len(audio), dtype=np.float32)
    up[::2] = 2 * at8k
    return below_4khz(up)  # the images the 8 kHz samples leave above 4 kHz


def below_4khz(audio):
    """audio without anything at or above 4 kHz, half the rate of a telephone line."""
    spectrum = np.fft.rfft(audio)
    spectrum[np.fft.rfftfreq(len(audio), 1 / RATE) >= 4000] = 0
    return np.fft.irfft(spectrum, len(audio)).astype(np.float32)


def narrowband(audio, rng):
    """audio as a recording sampled at 8 kHz holds it: rolling off from 3.3-3.9 kHz, nothing at or above 4 kHz."""
    return below_4khz(band(audio, 20, rng.uniform(3300, 3900)))


def high_band_share(audio):
    """The share of audio's energy above 100 Hz that lies above 4 kHz: next to nothing in an 8 kHz recording."""
    return spectrum_high_band_share(np.fft.rfft(audio), np.fft.rfftfreq(len(audio), 1 / RATE))


def spectrum_high_band_share(spectrum, f):
    """high_band_share of a spectrum at frequencies f."""
    power = np.abs(spectrum) ** 2
    return float(power[f >= 4000].sum() / max(float(power[f > 100].sum()), 1e-12))


def brightened(audio, share):
    """audio with the band above 4 kHz raised or lowered (ramping in from 3.5 kHz) until about the share of its
    energy there is share; audio with next to nothing there (an 8 kHz recording) as it is."""
    spectrum = np.fft.rfft(audio)
    f = np.fft.rfftfreq(len(audio), 1 / RATE)
    now = spectrum_high_band_share(spectrum, f)
    if now < 1e-4:
        return audio
    ramp = np.clip((f - 3500) / 1000, 0, 1)
    for _ in range(2):  # the second pass corrects for the ramp
        gain = math.sqrt(share * (1 - now) / ((1 - share) * now))  # of the amplitude above 4.5 kHz
        spectrum = spectrum * gain ** ramp
        now = spectrum_high_band_share(spectrum, f)
    return np.fft.irfft(spectrum, len(audio)).astype(np.float32)


def channel(audio, rng):
    """A random sound channel: a telephone line, a small or cheap microphone (a band of 80-300 Hz to 3.5-8 kHz,
    tilted), or none."""
    kind = rng.random()
    if kind < 0.2:
        return telephone(audio)
    if kind < 0.55:
        return band(audio, rng.uniform(80, 300), rng.uniform(3500, 8000), rng.uniform(-4, 4))
    return audio
