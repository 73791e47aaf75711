"""Builds a bank of training phrases once, so that training builds its windows from stored speech instead of
running the synthesisers for every sample.

  bank.py OUT.npz [--count N] [--recorded R] [--workers W] [--seed S]
  bank.py OUT.npz --extend BANK.npz     BANK with the training recordings of the real sets it does not hold yet

Three kinds of phrase, each with its kind in the bank:
- "espeak": N phrases per language from espeak-ng's training voices, variants, speeds and pitches: mostly
  texts.training_phrase (numbers in several wordings, sentences, single words, word sequences), a quarter
  written sentences (corpus.py);
- "recorded": R phrases per language from the voices built from recordings of people (synth.RECORDED_VOICES),
  half numbers and words, half written sentences (in Russian some of festvox-ru's own training sentences);
- "real": every training recording of people (real.py), once.
The held-out numbers, word sequences, voice variants, voice and recordings never occur. Stored: all speech as
one int16 array at 16 kHz, each phrase's offset and length, its speech edges in seconds, its language, kind,
text and text tokens."""
import argparse
import json
import multiprocessing
import os
import random
import time

import numpy as np

import corpus
import real
import synth
import texts

_worker = {}


RECORDED_CHUNK = 40  # phrases of one voice a worker speaks in one Festival run


def _init(seed):
    _worker.update(seed=seed, tokenizer=texts.Tokenizer(),
                   words={language: texts.word_list(language) for language in ("en", "ru")},
                   sentences={language: corpus.sentences(language) for language in ("en", "ru")},
                   read=[e[3] for e in real.training("festvox-ru")])


def stored(language, kind, text, audio):
    """A bank entry: the speech trimmed to 0.1 s around its edges and normalised, with its edges."""
    start, end = synth.speech_edges(audio)
    first, last = max(0, int((start - 0.1) * synth.RATE)), min(len(audio), int((end + 0.1) * synth.RATE))
    audio = audio[first:last]
    peak = max(float(np.abs(audio).max()), 1e-6)
    pcm = (audio / peak * 32000).astype(np.int16)
    if "tokenizer" not in _worker:  # outside the pool
        _worker["tokenizer"] = texts.Tokenizer()
    return language, kind, text, _worker["tokenizer"].encode(" " + text), pcm, start - first / synth.RATE, \
        end - first / synth.RATE


def phrase_text(rng, language, written_share):
    if rng.random() < written_share:
        if language == "ru" and rng.random() < 0.25:
            return rng.choice(_worker["read"])
        return rng.choice(_worker["sentences"][language])
    return texts.training_phrase(rng, language, _worker["words"][language])


def make_phrase(index):
    rng = random.Random("bank-%d-%d" % (_worker["seed"], index))
    language = ("en", "ru")[index % 2]
    text = phrase_text(rng, language, 0.25)
    return [stored(language, "espeak", text, synth.speak(text, language, rng))]


def make_recorded(chunk):
    """RECORDED_CHUNK phrases of one recorded voice, at speeds of 0.8 to 1.25 times its own."""
    rng = random.Random("recorded-%d-%d" % (_worker["seed"], chunk))
    language = ("en", "ru")[chunk % 2]
    voice = rng.choice(synth.RECORDED_VOICES[language])
    items = [(phrase_text(rng, language, 0.5), rng.uniform(0.8, 1.25)) for _ in range(RECORDED_CHUNK)]
    spoken = synth.speak_recorded(items, voice)
    return [stored(language, "recorded:" + voice[1], text, audio) for (text, _), audio in zip(items, spoken)
            if len(audio) > synth.RATE // 10]


def make_real(entry):
    return [stored(entry[2], "real:" + entry[0], entry[3], real.audio(entry))]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("out")
    parser.add_argument("--count", type=int, default=15000)
    parser.add_argument("--recorded", type=int, default=8000)
    parser.add_argument("--workers", type=int, default=8)
    parser.add_argument("--seed", type=int, default=22)
    parser.add_argument("--extend", metavar="BANK")
    args = parser.parse_args()
    began = time.time()
    phrases = []
    recordings = real.training()
    if args.extend:
        old = np.load(args.extend)
        meta, audio = json.loads(str(old["meta"])), old["audio"]  # each read of a member reads the file
        held = {m["kind"] for m in meta}
        recordings = [e for e in recordings if "real:" + e[0] not in held]
        phrases = [(m["language"], m["kind"], m["text"], m["tokens"], audio[begin:begin + length], *edges)
                   for m, begin, length, edges in zip(meta, old["offsets"], old["lengths"], old["edges"])]
        print("%d phrases in %s, %d recordings to add" % (len(phrases), args.extend, len(recordings)), flush=True)
    with multiprocessing.get_context("spawn").Pool(args.workers, _init, (args.seed,)) as pool:
        tasks = [(make_real, recordings, 8)]
        if not args.extend:
            tasks += [(make_recorded, range(2 * (args.recorded // RECORDED_CHUNK)), 1),
                      (make_phrase, range(2 * args.count), 64)]
        for function, items, chunksize in tasks:
            for made in pool.imap(function, items, chunksize=chunksize):
                phrases.extend(made)
                if len(phrases) // 2000 != (len(phrases) - len(made)) // 2000:
                    print("%d phrases, %.0f s" % (len(phrases), time.time() - began), flush=True)
    write(args.out, phrases)
    print("%d phrases, %.1f h of speech, %.0f s" % (len(phrases), sum(len(p[4]) for p in phrases) / synth.RATE /
                                                     3600, time.time() - began))


def write(out, phrases):
    """Stores phrases (as `stored` makes them) as a bank."""
    lengths = np.array([len(p[4]) for p in phrases], dtype=np.int64)
    offsets = np.concatenate([[0], np.cumsum(lengths)[:-1]])
    meta = [{"language": p[0], "kind": p[1], "text": p[2], "tokens": p[3]} for p in phrases]
    np.savez(out + ".tmp.npz", audio=np.concatenate([p[4] for p in phrases]), offsets=offsets,
             lengths=lengths, edges=np.array([[p[5], p[6]] for p in phrases], dtype=np.float32),
             meta=np.array(json.dumps(meta, ensure_ascii=False)))
    os.replace(out + ".tmp.npz", out)


if __name__ == "__main__":
    main()
