"""Measures a converted model through the engine itself (the `sonara` program) on held-out recordings of people
(real.py) and on a voice training never used: character error and language right per language.

  evaluate_engine.py MODEL_FOLDER [--sonara PATH] [--set real|voice|noise] [--mode defaults|plain] [--count N]
                      [--real-sets SET,...]
      real: the held-out recordings; voice: the voice training never used; noise: takes of noise and room tone
      without speech (evaluate.noise_take), where any text is wrong;
      defaults: sonara's own options, the language left to the model;
      plain: without timestamps and with the language given, as the app decodes (less its prompt cache).

Writes the held-out speech as 16 kHz WAV files into a temporary folder and transcribes them in one run."""
import argparse
import json
import os
import random
import subprocess
import tempfile
import wave

import numpy as np

import evaluate
import real
import synth
import texts

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.join(HERE, "..", "..")


def held_out_voice(count, seed=3):
    """(language, text, audio): held-out numbers and word sequences, and written sentences, in English from the
    voice training never uses (synth.HELD_OUT_RECORDED_VOICE)."""
    rng = random.Random("held-out-voice-%d" % seed)
    words = texts.word_list("en")
    phrase = [texts.unlike_training_phrase(rng, "en", words) for _ in range(count)]
    spoken = synth.speak_recorded([(text, rng.uniform(0.9, 1.1)) for text in phrase],
                                  synth.HELD_OUT_RECORDED_VOICE)
    return [("en", text, audio) for text, audio in zip(phrase, spoken)]


def padded(audio):
    """A quarter second of silence on each side, as a recording has around its speech, and at least 1.01 s in all:
    the engine does not transcribe a second or less (the app pads its short takes the same way)."""
    margin = np.zeros(synth.RATE // 4, dtype=np.float32)
    audio = np.concatenate([margin, audio, margin])
    return np.concatenate([audio, np.zeros(max(0, 16160 - len(audio)), dtype=np.float32)])


def write_wav(path, audio):
    with wave.open(path, "wb") as f:
        f.setnchannels(1)
        f.setsampwidth(2)
        f.setframerate(synth.RATE)
        f.writeframes((np.clip(audio, -1, 1) * 32767).astype(np.int16).tobytes())


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("model")
    parser.add_argument("--sonara", default=os.path.join(ROOT, "build", "release", "tools", "sonara", "sonara"))
    parser.add_argument("--tokenizer-folder",
                        default=os.path.join(texts.SHARED, "tokenizers", "openai", "whisper-tiny"))
    parser.add_argument("--set", choices=("real", "voice", "noise"), default="real")
    parser.add_argument("--mode", choices=("defaults", "plain"), default="defaults")
    parser.add_argument("--count", type=int, default=40)
    parser.add_argument("--real-sets", help="the real sets to take, comma-separated (all by default)")
    parser.add_argument("--verbose", action="store_true")
    args = parser.parse_args()
    if args.set == "real":
        taken = args.real_sets and args.real_sets.split(",")
        phrases = [(e[2], e[3], real.audio(e)) for e in real.testing() if not taken or e[0] in taken]
    elif args.set == "voice":
        phrases = held_out_voice(args.count)
    else:
        phrases = [(("en", "ru")[i % 2], "", evaluate.noise_take(i)) for i in range(args.count)]
    errors, lengths, right, count, empty = {}, {}, {}, {}, 0
    with tempfile.TemporaryDirectory() as folder:
        by_language = {}
        for i, (language, text, audio) in enumerate(phrases):
            path = os.path.join(folder, "%04d.wav" % i)
            # Speech at a common level; noise as it is, since its level is what is measured.
            write_wav(path, padded(audio / max(float(np.abs(audio).max()), 1e-6) * 0.5) if text else audio)
            by_language.setdefault(language, []).append(path)
        runs = by_language.items() if args.mode == "plain" else [(None, sum(by_language.values(), []))]
        for language, paths in runs:
            command = [args.sonara, "transcribe", "--model-path", args.model, "--tokenizer-folder",
                       args.tokenizer_folder, "--format", "json", "--output-dir", folder]
            if language:
                command += ["--language", language, "--without-timestamps"]
            subprocess.run(command + paths, check=True, capture_output=True)
        for i, (language, text, _) in enumerate(phrases):
            with open(os.path.join(folder, "%04d.json" % i), encoding="utf-8") as f:
                result = json.load(f)
            heard = evaluate.normalise(real.clean(result.get("text", "")))
            empty += not heard
            edits = evaluate.edit_distance(text, heard)
            errors[language] = errors.get(language, 0) + edits
            lengths[language] = lengths.get(language, 0) + len(text)
            right[language] = right.get(language, 0) + (result.get("language") == language)
            count[language] = count.get(language, 0) + 1
            if args.verbose:
                print("%s %s %-45s | %s" % (language, result.get("language"), text, heard), flush=True)
    if args.set == "noise":
        print("text in %d of %d takes of noise" % (len(phrases) - empty, len(phrases)))
        return
    for language in sorted(errors):
        print("CER %s %.3f, language right in %d of %d" % (language, errors[language] / lengths[language],
                                                           right[language], count[language]))
    print("%d empty of %d" % (empty, len(phrases)))


if __name__ == "__main__":
    main()
