"""Synthesises a bank of training phrases once, so that training builds its windows from stored speech instead
of running espeak-ng and sox for every sample.

  bank.py OUT.npz [--count N] [--workers W] [--seed S]

N phrases per language (texts.training_phrase: numbers in several wordings, sentences, single words, word sequences)
from the training voices, variants, speeds and pitches (the held-out numbers, word sequences and voice variants
never occur). Stored: all speech as one int16 array at 16 kHz, each phrase's offset and length, its speech edges
in seconds, its language and its text tokens."""
import argparse
import json
import multiprocessing
import os
import random
import time

import numpy as np

import synth
import texts

_worker = {}


def _init(seed):
    _worker.update(seed=seed, tokenizer=texts.Tokenizer(),
                   words={language: texts.word_list(language) for language in ("en", "ru")})


def make_phrase(index):
    rng = random.Random("bank-%d-%d" % (_worker["seed"], index))
    language = ("en", "ru")[index % 2]
    text = texts.training_phrase(rng, language, _worker["words"][language])
    audio = synth.speak(text, language, rng)
    start, end = synth.speech_edges(audio)
    # Keep a little of espeak's own silence around the speech, no more.
    first, last = max(0, int((start - 0.1) * synth.RATE)), min(len(audio), int((end + 0.1) * synth.RATE))
    audio = audio[first:last]
    peak = max(float(np.abs(audio).max()), 1e-6)
    pcm = (audio / peak * 32000).astype(np.int16)
    return language, text, _worker["tokenizer"].encode(" " + text), pcm, start - first / synth.RATE, \
        end - first / synth.RATE


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("out")
    parser.add_argument("--count", type=int, default=15000)
    parser.add_argument("--workers", type=int, default=8)
    parser.add_argument("--seed", type=int, default=22)
    args = parser.parse_args()
    began = time.time()
    with multiprocessing.get_context("spawn").Pool(args.workers, _init, (args.seed,)) as pool:
        phrases = []
        for i, phrase in enumerate(pool.imap(make_phrase, range(2 * args.count), chunksize=64)):
            phrases.append(phrase)
            if (i + 1) % 2000 == 0:
                print("%d phrases, %.0f s" % (i + 1, time.time() - began), flush=True)
    lengths = np.array([len(p[3]) for p in phrases], dtype=np.int64)
    offsets = np.concatenate([[0], np.cumsum(lengths)[:-1]])
    meta = [{"language": p[0], "text": p[1], "tokens": p[2]} for p in phrases]
    np.savez(args.out + ".tmp.npz", audio=np.concatenate([p[3] for p in phrases]), offsets=offsets,
             lengths=lengths, edges=np.array([[p[4], p[5]] for p in phrases], dtype=np.float32),
             meta=np.array(json.dumps(meta, ensure_ascii=False)))
    os.replace(args.out + ".tmp.npz", args.out)
    print("%d phrases, %.1f h of speech, %.0f s" % (len(phrases), lengths.sum() / synth.RATE / 3600,
                                                     time.time() - began))


if __name__ == "__main__":
    main()
