"""Measures a trained model on held-out speech: character error rate per language, language accuracy and
time per phrase, decoding greedily with the independent reference networks.

  evaluate.py SOURCE [--count N] [--seed S] [--timestamps] [--unlike-training | --real | --no-speech |
                                                                     --margin [--bank BANK]]
      SOURCE: a training checkpoint (.pt), a Hugging Face layout folder or a folder of our model folders.
      --unlike-training: the phrases built unlike training, under noise at 10 dB, as the end-to-end tests hear them.
      --real: the held-out recordings of people (real.py), the language left to the model.
      --no-speech: takes of noise and room tone without speech, 2 to 5 s at -50 to -40 dBFS; counts those with text.
      --margin: per set of recordings of people, the lead of the right language's logit over the other's at the
      language position (median, tenth percentile, how many below zero) on the first N held-out recordings, each
      peaking at half of full scale: it shows a drift toward one language long before the language goes wrong;
      with --bank BANK, on N phrases of each set or voice of a training bank as the trainer hears them.
  evaluate.py phrases OUT [--count N] [--seed S] [--unlike-training]
      writes N held-out phrases per language, one "language voice speed pitch text" a line, tab-separated: those
      of the held-out numbers and voice variant (tests/e2e/phrases.tsv) or those built unlike training
      (tests/e2e/phrases-unlike-training.tsv)."""
import argparse
import os
import random
import subprocess
import sys
import tempfile
import time

import numpy as np
import torch

import real
import synth
import texts

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "platform", "ml"))
import whisper_reference as reference  # noqa: E402

TEST_VOICES = {"en": ["en", "en-us"], "ru": ["ru"]}


def held_out_phrases(count, seed):
    """(language, voice, speed, pitch, text): new number combinations, new word orders, the held-out variant."""
    rng = random.Random("held-out-%d" % seed)
    words = {language: texts.word_list(language) for language in ("en", "ru")}
    phrases = []
    for language in ("en", "ru"):
        for _ in range(count):
            voice = rng.choice(TEST_VOICES[language]) + "+" + synth.HELD_OUT_VARIANT
            phrases.append((language, voice, rng.randint(140, 180), rng.randint(35, 65),
                            texts.random_phrase(rng, language, words[language], test=True)))
    return phrases


def unlike_training_phrases(count, seed):
    """(language, voice, speed, pitch, text) unlike anything in training: held-out numbers in other wordings than
    the plain one, held-out word sequences, voice variants training never uses."""
    rng = random.Random("unlike-training-%d" % seed)
    words = {language: texts.word_list(language) for language in ("en", "ru")}
    phrases = []
    for language in ("en", "ru"):
        for _ in range(count):
            voice = rng.choice(TEST_VOICES[language]) + "+" + rng.choice(synth.UNLIKE_TRAINING_VARIANTS)
            text = texts.unlike_training_phrase(rng, language, words[language])
            while text in (p[4] for p in phrases):
                text = texts.unlike_training_phrase(rng, language, words[language])
            phrases.append((language, voice, rng.randint(130, 190), rng.randint(30, 70), text))
    return phrases


def with_noise(audio, index, snr=10.0):
    """White (even index) or brown (odd) noise at snr dB below the speech's power, over the phrase and the
    recording's silence around it; the end-to-end tests add the same kinds."""
    rng = np.random.default_rng(index)
    hiss = rng.standard_normal(len(audio) + 2 * int(0.4 * synth.RATE))
    if index % 2:  # leaky, as the tests' brown noise
        brown = 0.0
        for i, x in enumerate(hiss):
            brown = hiss[i] = 0.99 * brown + x
    loud = audio[np.abs(audio) > 1e-4]
    level = np.sqrt((loud ** 2).mean() / 10 ** (snr / 10) / (hiss ** 2).mean())
    padded = np.zeros(len(hiss), dtype=np.float32)
    padded[int(0.4 * synth.RATE):int(0.4 * synth.RATE) + len(audio)] = audio
    return (padded + hiss * level).astype(np.float32)


def speak(voice, speed, pitch, text):
    espeak = ["espeak-ng", "-v", voice, "-s", str(speed), "-p", str(pitch), "--stdout", text]
    return synth.wav_samples(subprocess.run(espeak, check=True, capture_output=True).stdout)


def edit_distance(a, b):
    row = list(range(len(b) + 1))
    for i, x in enumerate(a, 1):
        previous, row[0] = row[0], i
        for j, y in enumerate(b, 1):
            previous, row[j] = row[j], min(row[j] + 1, row[j - 1] + 1, previous + (x != y))
    return row[-1]


def normalise(text):
    return " ".join(text.lower().split())


def weights_of(source):
    if source.endswith(".pt"):
        import export
        net, _ = export.load(source)
        folder = tempfile.mkdtemp()
        export.export(net, folder)
        source = folder
    return reference.load(source)


def language_position(w, dims, audio):
    """(encoder output, logits after the start of transcript) of one 30 s window."""
    window = np.zeros(synth.WINDOW, dtype=np.float32)
    window[:min(len(audio), synth.WINDOW)] = audio[:synth.WINDOW]
    memory = reference.half(reference.encode(w, dims, synth.log_mel(torch.from_numpy(window)[None])[0]))
    logits, _, _ = reference.decode(w, dims, [texts.SOT], memory)
    return memory, logits[0]


def transcribe(w, dims, tokenizer_ids, audio, timestamps):
    """Greedy decode of one 30 s window: (language, text tokens)."""
    memory, logits = language_position(w, dims, audio)
    language = "en" if logits[texts.LANGUAGE["en"]] > logits[texts.LANGUAGE["ru"]] else "ru"
    # As the engine's prompt: timestamp mode begins the first segment at <|0.00|>.
    tokens = [texts.SOT, texts.LANGUAGE[language], texts.TRANSCRIBE,
              texts.TIMESTAMP_BEGIN if timestamps else texts.NO_TIMESTAMPS]
    allowed = torch.full((texts.VOCAB,), float("-inf"))
    allowed[tokenizer_ids] = 0
    allowed[texts.EOT] = 0
    if timestamps:
        allowed[texts.TIMESTAMP_BEGIN:] = 0
    begin = len(tokens) - (1 if timestamps else 0)
    while len(tokens) < 120:
        logits, _, _ = reference.decode(w, dims, tokens, memory)
        token = int((logits[-1] + allowed).argmax())
        if token == texts.EOT:
            break
        tokens.append(token)
    return language, tokens[begin:]


def text_of(decoder, tokens):
    return b"".join(decoder[t] for t in tokens if t < texts.EOT).decode("utf-8", errors="replace")


def spoken_phrases(args):
    """(language, text, audio) of the phrases a run measures."""
    if args.real:
        for entry in real.testing():
            yield entry[2], entry[3], real.audio(entry)
        return
    phrases = (unlike_training_phrases if args.unlike_training else held_out_phrases)(args.count, args.seed)
    for index, (language, voice, speed, pitch, text) in enumerate(phrases):
        audio = speak(voice, speed, pitch, text)
        yield language, text, with_noise(audio, index) if args.unlike_training else audio


def noise_take(index):
    """2 to 5 s of white, pink, brown noise, mains hum or room tone (brown noise low-passed, with a faint hum)
    at -50 to -40 dBFS."""
    rng = np.random.default_rng(1000 + index)
    length = int(rng.uniform(2, 5) * synth.RATE)
    kind = index % 5
    white = rng.standard_normal(length)
    if kind == 0:
        noise = white
    elif kind in (1, 2):  # pink: -3 dB an octave, by filtering the spectrum; brown: -6 dB
        spectrum = np.fft.rfft(white)
        frequencies = np.maximum(np.fft.rfftfreq(length, 1 / synth.RATE), 20.0)
        noise = np.fft.irfft(spectrum / frequencies ** (0.5 * kind), length)
    elif kind == 3:
        t = np.arange(length) / synth.RATE
        noise = sum(np.sin(2 * np.pi * 50 * h * t + rng.uniform(0, 6.3)) / h for h in (1, 2, 3, 5))
        noise = noise + 0.05 * white
    else:
        spectrum = np.fft.rfft(white)
        frequencies = np.fft.rfftfreq(length, 1 / synth.RATE)
        noise = np.fft.irfft(spectrum / (1 + (frequencies / 300) ** 2), length)
        noise = noise / noise.std() + 0.2 * np.sin(2 * np.pi * 60 * np.arange(length) / synth.RATE)
    level = 10 ** (rng.uniform(-50, -40) / 20)
    return (noise / np.sqrt((noise ** 2).mean()) * level).astype(np.float32)


def held_out_sets(count):
    """(set, language, audio of its first count held-out recordings) per set of recordings of people."""
    for set_name in real.SETS:
        entries = real.testing(set_name)[:count]
        if entries:
            yield set_name, entries[0][2], (real.audio(entry) for entry in entries)


def bank_sets(path, count, seed=5):
    """(set, language, audio) per set or voice of a training bank: count of its phrases as the trainer hears them
    (narrowed, brightened), so a drift shows on what training sees, not only on what it never sees."""
    import train  # its bank only; the held-out measures need none of it
    bank = train.Bank(path)
    rng = random.Random(seed)
    for (language, _), sets in sorted(bank.by_kind.items()):
        for set_name, indices in sorted(sets.items()):
            picks = rng.sample(indices, min(count, len(indices)))
            yield set_name, language, [bank.heard(i, rng) for i in picks]


def language_margins(w, dims, sets):
    """Per set: (set, language, margins of the right language over the other)."""
    for set_name, language, audios in sets:
        other = texts.LANGUAGE["ru" if language == "en" else "en"]
        margins = []
        for audio in audios:
            _, logits = language_position(w, dims, audio / max(float(np.abs(audio).max()), 1e-6) * 0.5)
            margins.append(float(logits[texts.LANGUAGE[language]] - logits[other]))
        yield set_name, language, np.array(margins)


def evaluate(args):
    torch.set_grad_enabled(False)
    w, dims, _ = weights_of(args.source)
    if args.margin:
        sets = bank_sets(args.bank, args.count) if args.bank else held_out_sets(args.count)
        for set_name, language, m in language_margins(w, dims, sets):
            print("%-22s %s  median %6.2f  p10 %6.2f  wrong %d of %d" % (
                set_name, language, np.median(m), np.percentile(m, 10), (m < 0).sum(), len(m)), flush=True)
        return
    tokenizer = texts.Tokenizer()
    decoder = {rank: token for token, rank in tokenizer.ranks.items()}
    text_ids = [t for t in texts.trainable_tokens(tokenizer) if t < texts.EOT]
    began = time.time()
    if args.no_speech:
        heard = 0
        for index in range(args.count):
            _, tokens = transcribe(w, dims, text_ids, noise_take(index), args.timestamps)
            text = normalise(text_of(decoder, tokens))
            heard += bool(text)
            if text or args.verbose:
                print("noise %d | %s" % (index, text), flush=True)
        print("text in %d of %d takes of noise, %.2f s per take" % (heard, args.count,
                                                                   (time.time() - began) / args.count))
        return
    errors, lengths, right, count, empty = {}, {}, {}, {}, 0
    for language, text, audio in spoken_phrases(args):
        detected, tokens = transcribe(w, dims, text_ids, audio, args.timestamps)
        heard = normalise(text_of(decoder, tokens))
        empty += not heard
        edits = edit_distance(normalise(text), heard)
        errors[language] = errors.get(language, 0) + edits
        lengths[language] = lengths.get(language, 0) + len(normalise(text))
        right[language] = right.get(language, 0) + (detected == language)
        count[language] = count.get(language, 0) + 1
        if args.verbose or edits:
            print("%s %s %-45s | %s" % (language, detected, text, heard), flush=True)
    for language in sorted(errors):
        print("CER %s %.3f, language right in %d of %d" % (language, errors[language] / lengths[language],
                                                           right[language], count[language]))
    print("%d empty, %.2f s per phrase" % (empty, (time.time() - began) / sum(count.values())))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("source")
    parser.add_argument("out", nargs="?")
    parser.add_argument("--count", type=int, default=20)
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--timestamps", action="store_true")
    parser.add_argument("--verbose", action="store_true")
    parser.add_argument("--unlike-training", action="store_true")
    parser.add_argument("--real", action="store_true")
    parser.add_argument("--no-speech", action="store_true")
    parser.add_argument("--margin", action="store_true")
    parser.add_argument("--bank", help="with --margin: the sets of this training bank, as training hears them")
    args = parser.parse_args()
    if args.bank and not args.margin:
        parser.error("--bank goes with --margin")
    if args.source == "phrases":
        with open(args.out, "w", encoding="utf-8") as f:
            phrases = unlike_training_phrases if args.unlike_training else held_out_phrases
            for language, voice, speed, pitch, text in phrases(args.count, args.seed):
                f.write("%s\t%s\t%d\t%d\t%s\n" % (language, voice, speed, pitch, text))
    else:
        torch.set_num_threads(1)
        evaluate(args)


if __name__ == "__main__":
    main()
