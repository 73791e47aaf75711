"""Trains the small Whisper model on windows built from the phrase bank (bank.py), resumable from its checkpoint.

  train.py BANK.npz OUT [--steps N] [--full-every F] [--threads T] [--lr LR] [--encoder-layers E] ...

Most steps see crops of the 30 s window, by turns of each of --crop-seconds (5 and 20 s: a whole window costs
several times as much per second of speech); every F-th step sees whole 30 s windows, as the engine always does: a
model trained on crops alone attends to the silent rest of a padded window and stops after its first word. Crops start anywhere in the window (often at its start,
where short dictation lands), hold zero to three phrases of one language, clean or with noise, and teach both
the plain and the timestamped transcript.
Each step's data comes from its own seed, so a resumed run sees what the uninterrupted run would have seen.
Half the batches take the prompt's keys and values from a pass over silence, as the engine's cache prefill does.
"""
import argparse
import json
import math
import os
import random
import time
from concurrent.futures import ThreadPoolExecutor

# Set before NumPy and PyTorch load OpenBLAS and OpenMP: OpenBLAS's idle threads spin for a long while by default
# and fight PyTorch's own threads and the attention pool (nearly half the step went to the kernel).
for name, value in (("OPENBLAS_THREAD_TIMEOUT", "4"), ("OMP_WAIT_POLICY", "PASSIVE")):
    os.environ.setdefault(name, value)

import numpy as np
import torch
import torch.nn.functional as F

import augment
import model
import synth
import texts

RATE = synth.RATE
SAMPLES_PER_POSITION = 2 * synth.HOP
FULL, FULL_BATCH = 1500, 8
CROP_POSITIONS = 8000  # of a crop batch: 32 crops of 5 s, 8 of 20 s
# The long crops last 20 s: festvox-ru's sentences 9 s on average, up to 18, and a phrase longer than its crop is
# never in it (in 15 s crops the longest tenth were heard in whole windows only).
CROP, LONG_CROP = 250, 1000
WEIGHT_DECAY = 0.01
PROMPT = 3  # start of transcript, language, task: the positions the cache prefill fills
NO_CAPTION_WEIGHT = 0.1
# A fresh alignment head is fitted on this many crop batches, at this rate, before training begins.
HEAD_FIT_BATCHES, HEAD_FIT_RATE = 40, 1e-3
# The share of picks whose band above 4 kHz is set anew, and the range of the log of its share of the energy
# then (people's full-band recordings hold from about 0.005 to 0.03).
BRIGHTENED, BRIGHTNESS = 0.7, (math.log(0.002), math.log(0.04))
# Russian's one voice built from recordings is festvox-ru's speaker again: at a quarter of the phrases he and his
# recordings were nearly half of all Russian speech, and the held-out voices of people drifted toward Russian.
KIND_WEIGHTS = {"en": (("real", 0.35), ("recorded", 0.25), ("espeak", 0.4)),
                "ru": (("real", 0.35), ("recorded", 0.15), ("espeak", 0.5))}


def set_weights(sets):
    """How often each set of a kind is drawn: as the square root of its size. Drawn per phrase, the game was 94 %
    of English people and the other speakers next to nothing, while a set drawn as often as any other would be
    learnt by heart."""
    return [math.sqrt(len(s)) for s in sets]


class Bank:
    def __init__(self, path):
        data = np.load(path)
        self.audio, self.offsets, self.lengths = data["audio"], data["offsets"], data["lengths"]
        self.edges = data["edges"]
        self.meta = json.loads(str(data["meta"]))
        self.by_language = {language: [i for i, m in enumerate(self.meta) if m["language"] == language]
                            for language in ("en", "ru")}
        # "espeak", "recorded" (voices built from recordings of people) or "real" (recordings of people).
        # Within a kind, each set or voice ("real:fotaq", "recorded:kal") with its phrases.
        self.by_kind = {}
        for i, m in enumerate(self.meta):
            name = m.get("kind", "espeak")
            self.by_kind.setdefault((m["language"], name.split(":")[0]), {}).setdefault(name, []).append(i)
        self.narrowing = self.band_matching()

    def band_matching(self):
        """For each phrase, how often it is heard below 4 kHz. The game's recordings, most of the English real
        speech, were sampled at 8 kHz, every Russian recording of people holds the whole band: left so, the band
        told the language, and English voices heard in full band drifted toward Russian as training went on.
        A full-band recording of the language with fewer 8 kHz recordings is narrowed as often as makes the share
        of its real picks heard below 4 kHz the other language's."""
        narrowing = np.zeros(len(self.meta))
        shares, wide = {}, {}
        for language in ("en", "ru"):
            sets = list(self.by_kind.get((language, "real"), {}).values())
            weights = set_weights(sets)
            narrow = [np.median([augment.high_band_share(self.speech(i)) for i in s[:8]]) < 1e-3 for s in sets]
            shares[language] = sum(w for w, n in zip(weights, narrow) if n) / max(sum(weights), 1e-9)
            wide[language] = [i for s, n in zip(sets, narrow) if not n for i in s]
        target = max(shares.values())
        for language in ("en", "ru"):
            if shares[language] < target:
                narrowing[wide[language]] = (target - shares[language]) / (1 - shares[language])
        return narrowing

    def heard(self, index, rng):
        """A phrase's speech, narrowed below 4 kHz as band_matching says; else, most of the time, its band above
        4 kHz set to a share drawn alike in both languages. Most English speech in the bank is dull up there
        (espeak-ng's English, the voices built from recordings), Russian speech bright, so brightness told the
        language: a full-band English voice never trained (Flite's rms) was taken for Russian 9 times in 40 as
        it spoke, not once when narrowed below 4 kHz."""
        speech = self.speech(index)
        if self.narrowing[index] and rng.random() < self.narrowing[index]:
            return augment.narrowband(speech, rng)
        if rng.random() < BRIGHTENED:
            speech = augment.brightened(speech, math.exp(rng.uniform(*BRIGHTNESS)))
        return speech

    def pick(self, rng, language):
        """A phrase of the language: recordings of people and voices built from them weigh far more than their
        share of the bank (festvox-ru's 520 sentences against thousands synthesised), espeak-ng keeps the numbers
        and words the model knew; a bank without some kind picks among the others; within a kind, a set as
        set_weights says."""
        kinds = [(kind, weight) for kind, weight in KIND_WEIGHTS[language] if (language, kind) in self.by_kind]
        kind = rng.choices([k for k, _ in kinds], weights=[w for _, w in kinds])[0]
        sets = list(self.by_kind[(language, kind)].values())
        return rng.choice(rng.choices(sets, weights=set_weights(sets))[0])

    def speech(self, index):
        begin = self.offsets[index]
        return self.audio[begin:begin + self.lengths[index]].astype(np.float32) / 32768


def timestamp(seconds):
    return texts.TIMESTAMP_BEGIN + int(round(min(max(seconds, 0.0), 30.0) / 0.02))


def place(rng, durations, span):
    """Offsets placing the phrases in order within span seconds, gaps of at least 0.3 s; None if they do
    not fit."""
    slack = span - sum(durations) - 0.3 * (len(durations) - 1) - 0.05
    if slack < 0:
        return None
    cuts = sorted(rng.uniform(0, slack) for _ in durations)
    offsets, t, previous = [], 0.0, 0.0
    for cut, d in zip(cuts, durations):
        t += cut - previous + (0.3 if offsets else 0.0)
        previous = cut
        offsets.append(t)
        t += d
    return offsets


def phrase_tail(bank, rng, language, room):
    """The end of a phrase's speech, cut 30-80 % into it and at most room seconds long, or None when it does not
    fit: every seek in a long recording may open a window inside a phrase the window before transcribed."""
    i = rng.choice(bank.by_language[language])
    start, end = (int(edge * RATE) for edge in bank.edges[i])
    cut = start + int((end - start) * rng.uniform(0.3, 0.8))
    if end - cut < 0.1 * RATE or end - cut > room * RATE:
        return None
    return bank.heard(i, rng)[cut:end]


NOISES = ("white", "brown", "pink", "hum", "babble", "room")


def noise(bank, rng, nprng, kind, length):
    """length samples of noise of unit power: white, brown (integrated white, its drift removed), pink (1/f),
    mains hum with harmonics, babble (several phrases of the bank over one another, too many to follow), or room
    tone (noise falling off above a few hundred hertz, a faint hum in it)."""
    if kind == "babble":
        out = np.zeros(length, dtype=np.float32)
        for _ in range(rng.randint(4, 7)):
            at = -rng.randrange(0, RATE)
            while at < length:
                speech = bank.speech(rng.randrange(len(bank.meta)))
                part = speech[max(0, -at):length - at] if at < 0 else speech[:length - at]
                out[max(at, 0):max(at, 0) + len(part)] += part
                at += len(speech) + rng.randrange(0, RATE // 4)
    elif kind == "hum":
        t = np.arange(length) / RATE
        base, phase = rng.choice((50.0, 60.0)), rng.uniform(0, 2 * math.pi)
        out = sum(rng.uniform(0.1, 1.0) / k * np.sin(2 * math.pi * base * k * t + k * phase) for k in range(1, 12))
        out = (out + 0.05 * nprng.standard_normal(length)).astype(np.float32)
    elif kind == "room":
        spectrum = np.fft.rfft(nprng.standard_normal(length))
        corner = rng.uniform(150, 600)
        out = np.fft.irfft(spectrum / (1 + (np.fft.rfftfreq(length, 1 / RATE) / corner) ** 2), n=length)
        out /= math.sqrt(max(float((out ** 2).mean()), 1e-12))
        t = np.arange(length) / RATE
        out = (out + rng.uniform(0, 0.3) * np.sin(2 * math.pi * rng.choice((50.0, 60.0)) * t)).astype(np.float32)
    else:
        out = nprng.standard_normal(length).astype(np.float32)
        if kind == "brown":
            out = np.cumsum(out)
            out -= np.convolve(out, np.ones(400, dtype=np.float32) / 400, mode="same")
        elif kind == "pink":
            spectrum = np.fft.rfft(out)
            spectrum[1:] /= np.sqrt(np.arange(1, len(spectrum)))
            spectrum[0] = 0
            out = np.fft.irfft(spectrum, n=length).astype(np.float32)
    return out / math.sqrt(max(float((out ** 2).mean()), 1e-12))


def make_window(bank, rng, nprng, positions, augmented=True):
    """(audio of the crop, first position, tokens, no speech). Not augmented: the phrases at their own speed, no
    room, no noise under speech, no channel, as they were recorded."""
    first = 0 if positions == FULL or rng.random() < 0.5 else rng.randrange(0, FULL - positions + 1)
    span = positions * 0.02
    language = rng.choice(("en", "ru"))
    # Mostly two or three phrases in a crop: a phrase is 1.6 s on average, and every second of a crop costs the
    # same whether it holds speech or not. A whole window holds up to six: with two long sentences in one
    # window the model mixed their words up.
    if positions == FULL:
        count = rng.choices(range(7), weights=(0.1, 0.1, 0.15, 0.15, 0.2, 0.15, 0.15))[0]
    else:
        count = rng.choices((0, 1, 2, 3), weights=(0.1, 0.3, 0.35, 0.25))[0]
    while True:
        chosen = [bank.pick(rng, language) for _ in range(count)]
        # Half the phrases faster or slower by up to 12 %, their pitch and formants with them.
        factors = [rng.uniform(0.88, 1.12) if augmented and rng.random() < 0.5 else 1.0 for _ in chosen]
        durations = [bank.lengths[i] / RATE / f for i, f in zip(chosen, factors)]
        offsets = place(rng, durations, span)
        if offsets is not None:
            break
        count -= 1
    # Dictation starts at once: most crops at the window start begin their speech within a second.
    if chosen and first == 0 and rng.random() < 0.6:
        shift = offsets[0] - rng.uniform(0, min(1.0, offsets[0]))
        offsets = [o - shift for o in offsets]
    audio = np.zeros(positions * SAMPLES_PER_POSITION, dtype=np.float32)
    # A tail opening a window is not transcribed: its words belong to the previous window. Some windows hold
    # nothing else, as the one a seek to a chunk's last phrase's end opens does when that end came early.
    tail = None
    if first == 0 and (not chosen or offsets[0] > 0.8) and rng.random() < (0.3 if chosen else 0.6):
        tail = phrase_tail(bank, rng, language, offsets[0] - 0.4 if chosen else span)
        if tail is not None:
            audio[:len(tail)] += tail * rng.uniform(0.05, 0.9)
    voiced = bool(chosen) or tail is not None
    for i, factor, offset in zip(chosen, factors, offsets):
        speech = augment.speed(bank.heard(i, rng), factor) * rng.uniform(0.05, 0.9)
        begin = int(offset * RATE)
        audio[begin:begin + len(speech)] += speech[:len(audio) - begin]
    if voiced and augmented and rng.random() < 0.3:  # a room, its reverberation on the speech, not on the noise added below
        audio = augment.reverberate(audio, augment.room_response(rng, nprng))
    # Noise under most speech and under every no-speech window (or, for some of those, pure digital silence, as
    # a padded window ends). Loud noise often: with white noise 10 dB below the speech, rare in training, the
    # model took English for Russian.
    padding = None
    if (augmented and rng.random() < 0.7) or not voiced:
        # Babble alone would be speech left unheard.
        kind = rng.choices(NOISES, weights=(0.25, 0.15, 0.15, 0.1, 0.2 if voiced else 0.0, 0.15))[0]
        hiss = noise(bank, rng, nprng, kind, len(audio))
        if voiced:
            loud = audio[np.abs(audio) > 1e-4]
            power = float((loud ** 2).mean()) if len(loud) else 1e-4
            snr = rng.uniform(12, 40) if kind == "babble" else rng.choice((rng.uniform(4, 16), rng.uniform(4, 40)))
            level = math.sqrt(power / 10 ** (snr / 10))
        else:
            level = 10 ** rng.uniform(-4.5, -1.5)
            if rng.random() < 0.3:
                level = 0.0
        # A short recording ends soon after its speech and the engine pads it with digital silence: its noise
        # stops dead there. Trained only on noise filling the window, the model heard words in that edge.
        if rng.random() < 0.5:
            ends = [offset + duration for duration, offset in zip(durations, offsets)]
            last = max(ends) if ends else (len(tail) / RATE if tail is not None else 0.0)
            padding = int((last + rng.uniform(0.05, 2.5)) * RATE)
            hiss[padding:] = 0
        audio += hiss * level
    # The microphone or telephone line hears the speech and the room's noise alike.
    if augmented:
        audio = augment.channel(audio, rng)
    if padding is not None:
        audio[padding:] = 0  # the engine's padding comes after the channel
    prompt = [texts.SOT, texts.LANGUAGE[language], texts.TRANSCRIBE]
    if not voiced:
        # In both modes: a model that only ever saw silence under the plain prompt went on from <|0.00|> with
        # <|nocaptions|>, a segment over a silent window.
        return audio, first, prompt + [rng.choice((texts.NO_TIMESTAMPS, timestamp(0.0))), texts.EOT], True
    base = first * 0.02
    if not chosen:  # a tail alone: speech in the window's language, nothing to transcribe
        return audio, first, prompt + [rng.choice((texts.NO_TIMESTAMPS, timestamp(0.0))), texts.EOT], False
    if rng.random() < 0.5:
        body = [texts.NO_TIMESTAMPS] + [t for i in chosen for t in bank.meta[i]["tokens"]]
    else:
        # The engine's timestamp-mode prompt ends with <|0.00|>, so a window's first segment starts at the
        # window's start, however much silence comes before its speech; its end is where the speech ends.
        body = []
        for i, factor, offset in zip(chosen, factors, offsets):
            start, end = bank.edges[i] / factor
            body += [timestamp(base + offset + start - 0.02) if body else timestamp(0.0)] + \
                bank.meta[i]["tokens"] + [timestamp(base + offset + end + 0.02)]
    return audio, first, prompt + body + [texts.EOT], False


def make_batch(bank, seed, step, positions, batch, clean=0.0):
    """A batch of windows, the share clean of them as recorded (no augmentation at all): only about one window in
    ten reached the model so otherwise, and a voice it never heard is learnt first as it sounds."""
    rng = random.Random(seed * 1_000_003 + step)
    nprng = np.random.default_rng(rng.getrandbits(32))
    augmented = [rng.random() >= clean for _ in range(batch)]
    windows = [make_window(bank, rng, nprng, positions, a) for a in augmented]
    # Vocal tract length warping: half the augmented windows' spectra stretched or squeezed by up to 10 %.
    warps = torch.tensor([rng.uniform(0.9, 1.1) if a and rng.random() < 0.5 else 1.0 for a in augmented])
    mel = synth.log_mel(torch.from_numpy(np.stack([w[0] for w in windows])), warps)
    first = torch.tensor([w[1] for w in windows])
    length = max(len(w[2]) for w in windows)
    inputs = torch.full((batch, length - 1), texts.EOT, dtype=torch.long)
    targets = torch.full((batch, length - 1), -100, dtype=torch.long)
    for i, (_, _, tokens, no_speech) in enumerate(windows):
        inputs[i, :len(tokens) - 1] = torch.tensor(tokens[:-1])
        targets[i, :len(tokens) - 1] = torch.tensor(tokens[1:])
        targets[i, 0] = texts.NO_CAPTIONS if no_speech else tokens[1]
        targets[i, 1] = -100  # the task is always given
        # So is the no-timestamps token. The first timestamp, <|0.00|>, is given too, but a timestamp the model
        # puts after the task takes its place in the engine: untrained there, it put one anywhere in the window,
        # and a first segment could end before it began.
        if tokens[3] == texts.NO_TIMESTAMPS:
            targets[i, 2] = -100
    return mel, first, inputs, targets


ALPHABET = " '-abcdefghijklmnopqrstuvwxyzабвгдеёжзийклмнопрстуфхцчшщъыьэюя"
_TOKEN_BYTES = {}


def token_bytes():
    """The bytes of every token id below end of text."""
    if not _TOKEN_BYTES:
        _TOKEN_BYTES.update({rank: token for token, rank in texts.Tokenizer().ranks.items()})
    return _TOKEN_BYTES


class AlignmentHead(torch.nn.Module):
    """Connectionist temporal classification of the encoder output over the transcripts' letters: trains the
    encoder to hear from the first steps on, before the decoder learns to attend to it. Letters, not tokens: the
    head stays small however many tokens the transcripts hold (a class per token made it the costliest layer),
    and it teaches the encoder how words are spelt, which is what a word it never heard needs. Not exported."""

    def __init__(self, trainable, d):
        super().__init__()
        table = token_bytes()
        self.bytes = {t: table[t] for t in trainable if t < texts.EOT}  # a token outside the set is not heard
        self.letters = {c: i for i, c in enumerate(ALPHABET)}
        self.linear = torch.nn.Linear(d, len(ALPHABET) + 1)  # the last class is the blank

    def spelling(self, row):
        """The letter classes of a transcript's text tokens."""
        text = b"".join(self.bytes.get(int(t), b"") for t in row if t < texts.EOT).decode("utf-8", "ignore")
        return [self.letters[c] for c in " ".join(text.lower().split()) if c in self.letters]

    def forward(self, memory, inputs):
        logp = self.linear(memory).float().log_softmax(dim=-1).transpose(0, 1)
        text = [torch.tensor(self.spelling(row), dtype=torch.long) for row in inputs]
        lengths = torch.tensor([len(t) for t in text])
        positions = torch.full((memory.shape[0],), memory.shape[1], dtype=torch.long)
        loss = F.ctc_loss(logp, torch.cat(text), positions, lengths, blank=logp.shape[2] - 1, reduction="none",
                          zero_infinity=True)
        return (loss / lengths.clamp(min=1)).mean()


def no_caption_penalty(decoder, logp):
    """-log(1 - q), q the probability of <|nocaptions|> at the first sampled position [B, R + 1] once end of text
    is barred there, as the engine's blank suppression bars it: in silence the model put nearly all the rest on
    <|nocaptions|>, so a silent window came out a confident segment instead of a skipped one."""
    barred = logp.clone()
    barred[:, decoder.index[texts.EOT]] = float("-inf")
    q = (barred[:, decoder.index[texts.NO_CAPTIONS]] - barred.logsumexp(dim=-1)).exp()
    return -torch.log1p(-q.clamp(max=1 - 1e-6)).mean()


def losses(net, head, mel, first, inputs, targets, silence):
    """(decoder loss with the no-caption penalty, alignment loss, language right / asked)."""
    memory = net.encoder(mel, first)
    decoder = net.decoder
    aligned = head(memory, inputs)
    mapped = torch.where(targets >= 0, decoder.index[targets.clamp(min=0)], targets)
    if silence is None:
        logp = decoder(inputs, memory)
        language = logp[:, 0].argmax(dim=-1) == mapped[:, 0]
        asked = (targets[:, 0] != texts.NO_CAPTIONS)
        decoded = F.nll_loss(logp.transpose(1, 2), mapped) + \
            NO_CAPTION_WEIGHT * no_caption_penalty(decoder, logp[:, PROMPT])
        return decoded, aligned, (int((language & asked).sum()), int(asked.sum()))
    cache = []
    decoder(inputs[:, :PROMPT], silence, cache=cache)
    logp = decoder(inputs[:, PROMPT:], memory, first=PROMPT, prefix=cache)
    decoded = F.nll_loss(logp.transpose(1, 2), mapped[:, PROMPT:]) + \
        NO_CAPTION_WEIGHT * no_caption_penalty(decoder, logp[:, 0])
    return decoded, aligned, (0, 0)


def fit_head(net, head, batches, precision):
    """Fits a fresh alignment head to the trained encoder, which stays as it is; (first loss, last loss). Left
    random, the head's loss is a hundred times the decoder's: for the first fifty or so steps it drove the
    encoder's updates toward a random spelling, and its gradients then held down the encoder's rate for as many
    again, since the optimizer's second moments remember them."""
    optimizer = torch.optim.Adam(head.parameters(), lr=HEAD_FIT_RATE)
    losses = []
    for mel, first, inputs, _ in batches:
        with torch.no_grad(), autocast(precision):
            memory = net.encoder(mel, first)
        with autocast(precision):
            loss = head(memory, inputs)
        optimizer.zero_grad()
        loss.backward()
        optimizer.step()
        losses.append(loss.item())
    return losses[0], losses[-1]


def silence_memory(net, precision):
    with torch.no_grad(), autocast(precision):
        return net.encoder(torch.full((1, 80, 3000), -1.5)).detach()


def autocast(precision):
    """Matrix products in bfloat16 (oneDNN, over ten times faster than float32 through OpenBLAS on a CPU with
    AVX-512 BF16); the weights, the residual stream, the output log-softmax and the losses in float32."""
    return torch.autocast("cpu", dtype=torch.bfloat16, enabled=precision == "bfloat16")


def choose_precision(asked, cpuinfo="/proc/cpuinfo"):
    """(precision, why): bfloat16 where the CPU has AVX-512 BF16, else float32 (without it a bfloat16 product
    runs some 50 times slower than in float32: a step did not finish in ten minutes); an asked one wins."""
    if asked != "auto":
        return asked, "asked for"
    try:
        with open(cpuinfo, encoding="utf-8") as f:
            flags = {flag for line in f if line.startswith("flags") for flag in line.split(":", 1)[1].split()}
    except OSError:
        flags = set()
    if "avx512_bf16" in flags:
        return "bfloat16", "the CPU has AVX-512 BF16"
    return "float32", "the CPU has no bfloat16 instructions (avx512_bf16)"


def learning_rate(step, steps, peak, warmup):
    if step < warmup:
        return peak * (step + 1) / warmup
    progress = (step - warmup) / max(1, steps - warmup)
    return peak * (0.05 + 0.95 * 0.5 * (1 + math.cos(math.pi * progress)))


def make_optimizer(parameters, lr):
    """AdamW with the token table in a group of its own (set_rates gives it its rate): a row learns only from the
    windows that hold its token, and at the common rate a new row needed some 60 of them to climb to its place."""
    tokens = [p for name, p in parameters if name == "decoder.rows"]
    decay = [p for name, p in parameters if p.dim() >= 2 and name != "decoder.rows"]
    rest = [p for _, p in parameters if p.dim() < 2]
    return torch.optim.AdamW([{"params": decay, "weight_decay": WEIGHT_DECAY, "name": "weights"},
                              {"params": rest, "weight_decay": 0, "name": "rest"},
                              {"params": tokens, "weight_decay": WEIGHT_DECAY, "name": "tokens"}],
                             lr=lr, betas=(0.9, 0.98), eps=1e-6)


def set_rates(optimizer, lr, token_scale):
    """The rate of every group, the token table's token_scale times lr, its weight decay scaled down as much so
    that the rows of ids no window holds shrink no faster than before."""
    for group in optimizer.param_groups:
        tokens = group.get("name") == "tokens"
        group["lr"] = lr * token_scale if tokens else lr
        if tokens:
            group["weight_decay"] = WEIGHT_DECAY / token_scale


def load_optimizer(optimizer, saved, parameters):
    """The saved optimizer state, also from a checkpoint of before the token table had a group of its own (two
    groups: the matrices, the table among them, then the rest, in the parameters' order)."""
    if len(saved["param_groups"]) == len(optimizer.param_groups):
        optimizer.load_state_dict(saved)
        return
    order = [p for _, p in parameters if p.dim() >= 2] + [p for _, p in parameters if p.dim() < 2]
    for index, state in saved["state"].items():
        optimizer.state[order[index]] = state


def save(path, net, head, optimizer, step, args):
    state = {"model": net.state_dict(), "head": head.state_dict(), "optimizer": optimizer.state_dict(),
             "step": step, "args": vars(args), "dims": net.dims}
    torch.save(state, path + ".tmp")
    os.replace(path + ".tmp", path)


def widen(weights, net):
    """A checkpoint's model weights made to fit net's larger set of ids with rows of their own, and the rows each
    of net's rows comes from, -1 for a new one (None if the sets are equal): the new rows start warm
    (warm_rows), the shared row as it was."""
    old = weights["decoder.trainable"].tolist()
    new = net.decoder.trainable.tolist()
    if old == new:
        return None
    if not set(old) <= set(new):
        raise SystemExit("the checkpoint has rows for ids the transcripts no longer hold")
    position = {t: i for i, t in enumerate(old)}
    source = torch.tensor([position.get(t, -1) for t in new] + [len(old)])
    rows = weights["decoder.rows"][source.clamp(min=0)]
    trained = [i for i, t in enumerate(new) if t in position and t < texts.EOT]
    weights["decoder.rows"] = warm_rows(rows, new, (source[:-1] < 0).nonzero().flatten().tolist(), trained)
    for name in ("trainable", "index", "shared_count"):
        weights["decoder." + name] = getattr(net.decoder, name)
    return source


def warm_rows(rows, trainable, cold, trained, noise=0.2, seed=0):
    """rows [R + 1, d] with the rows of the ids at positions cold (text ids the model never wrote) started from
    the trained text rows (positions trained): each from the trained pieces its bytes can be written with (their
    mean, at their mean length), else the mean of all trained text rows, plus noise of noise times that start's
    length. Left as the shared row, trained low, a new id started 16 nats worse than a trained one and
    needed dozens of windows to climb; and all alike as inputs, the decoder could not tell which it had written."""
    rows = rows.clone()
    if not cold:
        return rows
    spelling = token_bytes()
    pieces = {spelling[trainable[i]]: rows[i] for i in trained}
    longest = max(len(piece) for piece in pieces)
    generator = torch.Generator().manual_seed(seed)
    everyday = rows[trained].mean(dim=0)
    for i in cold:
        found = split_into(spelling[trainable[i]], pieces, longest)
        if found:
            parts = torch.stack([pieces[piece] for piece in found])
            mean = parts.mean(dim=0)
            start = mean * (parts.norm(dim=1).mean() / mean.norm().clamp(min=1e-6))
        else:
            start = everyday
        rows[i] = start + torch.randn(rows.shape[1], generator=generator) * noise * start.norm() / rows.shape[1] ** 0.5
    return rows


def split_into(text, pieces, longest):
    """text (bytes) cut into pieces from the left, longest first, or None if some part is no piece."""
    found, at = [], 0
    while at < len(text):
        end = next((e for e in range(min(len(text), at + longest), at, -1) if text[at:e] in pieces), None)
        if end is None:
            return None
        found.append(text[at:end])
        at = end
    return found


def grow(net, head, state):
    """Loads a trained model with as many or fewer layers in each stack into net: added layers go first, their
    output projections zeroed so that each adds nothing to the residual stream until training moves it (the
    exported alignment heads, on the decoder's upper half, stay on trained layers while it at most doubles)."""
    added = {stack: len(getattr(net, stack).layers) - state["dims"][stack + "_layers"]
             for stack in ("encoder", "decoder")}
    if min(added.values()) < 0:
        raise SystemExit("--grow needs a checkpoint with no more layers in either stack")

    def layer_of(name):
        """(stack, layer index, name's parts) of a layer's parameter, else None."""
        parts = name.split(".")
        return (parts[0], int(parts[2]), parts) if parts[0] in added and parts[1:2] == ["layers"] else None

    weights = {}
    for name, tensor in state["model"].items():
        layer = layer_of(name)
        if layer:
            stack, index, parts = layer
            name = ".".join(parts[:2] + [str(index + added[stack])] + parts[3:])
        weights[name] = tensor
    missing, unexpected = net.load_state_dict(weights, strict=False)
    missing = [n for n in missing if n != "decoder.time_projection"]  # starts at zero: the same table
    if unexpected or any(not layer or layer[1] >= added[layer[0]] for layer in map(layer_of, missing)):
        raise SystemExit("--grow: checkpoint does not fit: %s %s" % (missing[:3], unexpected[:3]))
    with torch.no_grad():
        for stack, count in added.items():
            for layer in getattr(net, stack).layers[:count]:
                outputs = [layer.self_attn.out_proj, layer.fc2]
                if stack == "decoder":
                    outputs.append(layer.encoder_attn.out_proj)
                for linear in outputs:
                    linear.weight.zero_()
                    linear.bias.zero_()
    head.load_state_dict(state["head"])


def parse_args(argv=None):
    parser = argparse.ArgumentParser()
    parser.add_argument("bank")
    parser.add_argument("out")
    parser.add_argument("--steps", type=int, default=2000)
    parser.add_argument("--full-every", type=int, default=3)
    parser.add_argument("--crop-seconds", type=lambda text: [float(s) for s in text.split(",")], default=[5, 20],
                        help="lengths of the crops the steps between whole windows take by turns (comma-separated)")
    parser.add_argument("--clean", type=float, default=0.25, help="share of the windows heard without augmentation")
    parser.add_argument("--threads", type=int, default=8)
    parser.add_argument("--seed", type=int, default=22)
    parser.add_argument("--lr", type=float, default=6e-4)
    parser.add_argument("--token-lr", type=float, default=10.0, help="the token table's rate, times --lr")
    parser.add_argument("--warmup", type=int, default=100)
    parser.add_argument("--encoder-layers", type=int, default=2)
    parser.add_argument("--decoder-layers", type=int, default=2)
    parser.add_argument("--save-every", type=int, default=50)
    parser.add_argument("--ctc-weight", type=float, default=0.3,
                        help="of the alignment loss; low when the head starts afresh on a trained encoder")
    parser.add_argument("--precision", choices=("auto", "bfloat16", "float32"), default="auto",
                        help="of the matrix products: auto takes bfloat16 where the CPU has AVX-512 BF16, else "
                             "float32 (bfloat16 without it is some 50 times slower)")
    parser.add_argument("--grow", metavar="CHECKPOINT",
                        help="start from a trained model with as many or fewer layers in each stack: its layers end "
                             "the new stacks, the added ones begin them and start as the identity")
    return parser.parse_args(argv)


def run(args, bank, after_step=None):
    """Trains to args.steps from OUT/checkpoint.pt, else from --grow, else afresh; after_step(step, net, precision)
    runs after each step that changed the weights. Returns the model."""
    torch.set_num_threads(args.threads)
    torch.manual_seed(args.seed)
    os.makedirs(args.out, exist_ok=True)
    path = os.path.join(args.out, "checkpoint.pt")
    precision, why = choose_precision(args.precision)
    print("precision %s: %s" % (precision, why), flush=True)

    trainable = texts.trainable_tokens(texts.Tokenizer())
    net = model.Whisper(trainable, encoder_layers=args.encoder_layers, decoder_layers=args.decoder_layers)
    head = AlignmentHead(trainable, net.dims["d"])
    parameters = list(net.named_parameters()) + list(head.named_parameters())
    optimizer = make_optimizer(parameters, args.lr)
    step = 0
    resumed = os.path.exists(path)
    if resumed:
        state = torch.load(path)
        source = widen(state["model"], net)
        net.load_state_dict(state["model"])
        head.load_state_dict(state["head"])
        load_optimizer(optimizer, state["optimizer"], parameters)
        if source is not None:  # the new rows' moments start at zero
            moments = optimizer.state[net.decoder.rows]
            for name in ("exp_avg", "exp_avg_sq"):
                moments[name] = moments[name][source.clamp(min=0)] * (source >= 0)[:, None]
            print("%d ids given rows of their own" % int((source < 0).sum()))
        step = state["step"]
        print("resumed at step", step, flush=True)

    crops = [int(round(seconds * 50)) for seconds in args.crop_seconds]

    def crop_batch(step, positions):
        return make_batch(bank, args.seed, step, positions, max(1, CROP_POSITIONS // positions), args.clean)

    def batch_for(step):
        if step % args.full_every == args.full_every - 1:
            return make_batch(bank, args.seed, step, FULL, FULL_BATCH, args.clean)
        return crop_batch(step, crops[(step // args.full_every) % len(crops)])

    if not resumed and args.grow:
        grown = torch.load(args.grow)
        grow(net, head, grown)
        print("grown from", args.grow, flush=True)
        if grown["args"].get("imported"):  # its head was never trained
            # Seeds past any run's steps: batches of their own.
            batches = (crop_batch(10**7 + k, crops[0]) for k in range(HEAD_FIT_BATCHES))
            print("alignment head fitted: loss %.1f to %.2f" % fit_head(net, head, batches, precision), flush=True)

    # The next step's batch is built while this one trains (NumPy and the log-mel leave the lock mostly free).
    loader = ThreadPoolExecutor(1)
    upcoming = loader.submit(batch_for, step)
    silence, began = None, time.time()
    sums = np.zeros(4)
    while step < args.steps:
        mel, first, inputs, targets = upcoming.result()
        upcoming = loader.submit(batch_for, step + 1)
        if step % 20 == 0 or silence is None:
            silence = silence_memory(net, precision)
        set_rates(optimizer, learning_rate(step, args.steps, args.lr, args.warmup), args.token_lr)
        prefix = random.Random(args.seed * 7 + step).random() < 0.5
        with autocast(precision):
            decoded, aligned, (right, asked) = losses(net, head, mel, first, inputs, targets,
                                                      silence if prefix else None)
        loss = decoded + args.ctc_weight * aligned
        optimizer.zero_grad()
        loss.backward()
        norm = torch.nn.utils.clip_grad_norm_([p for _, p in parameters], 1.0)
        step += 1
        if not (torch.isfinite(loss) and torch.isfinite(norm)):
            bad = [n for n, p in parameters if p.grad is not None and not torch.isfinite(p.grad).all()]
            print("step %d skipped: loss %s, gradient norm %s, non-finite in %s" %
                  (step, loss.item(), norm.item(), bad[:4]), flush=True)
            continue
        optimizer.step()
        sums += (decoded.item(), aligned.item(), right, asked)
        if step % 10 == 0:
            print("step %d decoder %.3f ctc %.3f language %.2f lr %.2e %.0f s" %
                  (step, sums[0] / 10, sums[1] / 10, sums[2] / max(sums[3], 1), optimizer.param_groups[0]["lr"],
                   time.time() - began), flush=True)
            sums[:] = 0
        if step % args.save_every == 0 or step == args.steps:
            save(path, net, head, optimizer, step, args)
            if step % 500 == 0:
                save(os.path.join(args.out, "checkpoint-%d.pt" % step), net, head, optimizer, step, args)
        if after_step:
            after_step(step, net, precision)
    loader.shutdown(wait=False, cancel_futures=True)
    return net


def main():
    args = parse_args()
    run(args, Bank(args.bank))


if __name__ == "__main__":
    main()
