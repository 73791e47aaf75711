"""The overfit check: whether the recipe can fit recordings of people at all, before a long run spends hours on
them. Trains from a model on a few training clips of festvox-ru and of the game (real.py), every window clean,
and measures the character error on those same clips as it goes.

  overfit.py SOURCE OUT [--clips N] [--every K] [--cold-rows] [train.py's options...]
      SOURCE: a folder of our model folders (models/parlo-tiny-en-ru, imported as import_model.py does) or a
      training checkpoint (.pt). Train options default to --steps 300 --lr 3e-4 --warmup 30 --crop-seconds 20
      --clean 1 --ctc-weight 0.1 --threads 6; --cold-rows leaves the imported model's new ids on the shared row.

Every K steps (and before the first) one line: the character error per language, greedy in the plain mode with
the language left to the model as the engine does, how often it took the right one, how many outputs were empty,
and the teacher-forced loss per token on the ids new to the model and on the others."""
import argparse
import json
import os
import random
import time

import numpy as np
import torch

import bank as banks
import evaluate
import import_model
import model
import real
import synth
import texts
import train

SETS = ("festvox-ru", "fotaq")
BATCH = 8


def clips(count, seed):
    """count training entries of each set, picked by seed."""
    rng = random.Random("overfit-%d" % seed)
    return [e for name in SETS for e in rng.sample(real.training(name), count)]


def prepare(args, out):
    """(bank path, checkpoint to grow from, ids new to the model), made once per OUT."""
    path = os.path.join(out, "clips.npz")
    if not os.path.exists(path):
        banks.write(path, [p for e in clips(args.clips, args.seed) for p in banks.make_real(e)])
    listing = os.path.join(out, "new-ids.json")
    if args.source.endswith(".pt"):
        if not os.path.exists(listing):  # a run's own (new ids have no meaning apart from an import)
            return path, args.source, []
        with open(listing, encoding="utf-8") as f:
            return path, args.source, json.load(f)
    start = os.path.join(out, "imported.pt")
    if not os.path.exists(start):
        net, cold = import_model.imported(args.source, warm=not args.cold_rows)
        head = train.AlignmentHead(net.decoder.trainable.tolist(), net.dims["d"])
        optimizer = train.make_optimizer(list(net.named_parameters()) + list(head.named_parameters()), 0.0)
        train.save(start, net, head, optimizer, 0, argparse.Namespace(imported=os.path.abspath(args.source)))
        with open(listing, "w", encoding="utf-8") as f:
            json.dump(cold, f)
    with open(listing, encoding="utf-8") as f:
        return path, start, json.load(f)


class Measure:
    """How the model does on the clips, each alone in a 30 s window as the engine pads it. Not in a crop just long
    enough for it: the model, which never trained on a crop ending half a second after the speech, went on past
    the end of the clip's text (0.81 English at a step where whole windows gave 0.07)."""

    def __init__(self, bank, new_ids):
        self.bank, self.new_ids = bank, torch.tensor(sorted(new_ids), dtype=torch.long)
        self.spelling = train.token_bytes()
        self.order = list(range(len(bank.meta)))

    def __call__(self, net, precision):
        errors, lengths, right, count, empty = {}, {}, {}, {}, 0
        nll = {True: [0.0, 0], False: [0.0, 0]}
        with torch.no_grad(), train.autocast(precision):
            for begin in range(0, len(self.order), BATCH):
                chosen = self.order[begin:begin + BATCH]
                windows = np.zeros((len(chosen), synth.WINDOW), dtype=np.float32)
                for row, i in enumerate(chosen):
                    speech = self.bank.speech(i)[:synth.WINDOW]
                    windows[row, :len(speech)] = speech
                cross = net.decoder.cross(net.encoder(synth.log_mel(torch.from_numpy(windows))))
                languages = self.language(net.decoder, cross)
                self.teacher_forced(net.decoder, cross, chosen, nll)
                # One token at a time the products are small: on a busy machine the threads' hand-offs cost four
                # times what they save.
                threads = torch.get_num_threads()
                torch.set_num_threads(1)
                try:
                    decoded = self.greedy(net.decoder, cross, languages)
                finally:
                    torch.set_num_threads(threads)
                for i, language, tokens in zip(chosen, languages, decoded):
                    truth = self.bank.meta[i]["language"]
                    heard = evaluate.normalise(b"".join(self.spelling[t] for t in tokens).decode("utf-8", "replace"))
                    text = evaluate.normalise(self.bank.meta[i]["text"])
                    errors[truth] = errors.get(truth, 0) + evaluate.edit_distance(text, heard)
                    lengths[truth] = lengths.get(truth, 0) + len(text)
                    right[truth] = right.get(truth, 0) + (language == truth)
                    count[truth] = count.get(truth, 0) + 1
                    empty += not heard
        cer = {language: errors[language] / lengths[language] for language in errors}
        return cer, right, count, empty, {new: total / max(n, 1) for new, (total, n) in nll.items()}

    @staticmethod
    def language(decoder, cross):
        logp = decoder(torch.full((cross[0][0].shape[0], 1), texts.SOT), cross)[:, 0].float()
        en, ru = (logp[:, decoder.index[texts.LANGUAGE[language]]] for language in ("en", "ru"))
        return ["en" if e > r else "ru" for e, r in zip(en.tolist(), ru.tolist())]

    def teacher_forced(self, decoder, cross, chosen, nll):
        """Adds the loss per text token and end of text, split by whether the id is new to the model."""
        rows = [self.prompt(self.bank.meta[i]["language"]) + self.bank.meta[i]["tokens"] + [texts.EOT]
                for i in chosen]
        width = max(len(r) for r in rows)
        tokens = torch.tensor([r + [texts.EOT] * (width - len(r)) for r in rows])
        logp = decoder(tokens[:, :-1], cross).float()
        targets = tokens[:, 1:]
        picked = logp.gather(2, decoder.index[targets][..., None])[..., 0]
        counted = torch.zeros_like(targets, dtype=torch.bool)
        for row, r in enumerate(rows):
            counted[row, len(self.prompt("en")) - 1:len(r) - 1] = True
        new = torch.isin(targets, self.new_ids)
        for is_new in (True, False):
            mask = counted & (new == is_new)
            nll[is_new][0] += float(-picked[mask].sum())
            nll[is_new][1] += int(mask.sum())

    @staticmethod
    def prompt(language):
        return [texts.SOT, texts.LANGUAGE[language], texts.TRANSCRIBE, texts.NO_TIMESTAMPS]

    @staticmethod
    def greedy(decoder, cross, languages, limit=120):
        """Text tokens of each window, greedily, only text ids and end of text allowed."""
        allowed = torch.full((len(decoder.trainable) + 1,), float("-inf"))
        allowed[(decoder.trainable < texts.EOT).nonzero().flatten()] = 0
        allowed[decoder.index[texts.EOT]] = 0
        tokens = torch.tensor([Measure.prompt(language) for language in languages])
        done = torch.zeros(len(languages), dtype=torch.bool)
        cache, rows = [], decoder.table()
        logp = decoder(tokens, cross, cache=cache, rows=rows)
        for _ in range(limit):
            column = (logp[:, -1].float() + allowed).argmax(dim=-1)
            token = torch.where(done, texts.EOT, decoder.trainable[column])
            done |= token == texts.EOT
            tokens = torch.cat([tokens, token[:, None]], dim=1)
            if done.all():
                break
            prefix, cache = cache, []
            logp = decoder(token[:, None], cross, first=tokens.shape[1] - 1, prefix=prefix, cache=cache, rows=rows)
            cache = [(torch.cat([k0, k], dim=2), torch.cat([v0, v], dim=2)) for (k0, v0), (k, v) in zip(prefix, cache)]
        return [[t for t in row[4:].tolist() if t < texts.EOT] for row in tokens]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("source")
    parser.add_argument("out")
    parser.add_argument("--clips", type=int, default=100, help="of each set")
    parser.add_argument("--every", type=int, default=25)
    parser.add_argument("--seed", type=int, default=58)
    parser.add_argument("--cold-rows", action="store_true")
    args, rest = parser.parse_known_args()
    os.makedirs(args.out, exist_ok=True)
    bank_path, start, new_ids = prepare(args, args.out)
    dims = torch.load(start)["dims"]
    train_args = train.parse_args(
        [bank_path, args.out, "--grow", start, "--steps", "300", "--lr", "3e-4", "--warmup", "30",
         "--crop-seconds", "20", "--clean", "1", "--ctc-weight", "0.1", "--threads", "6", "--save-every", "100",
         "--seed", str(args.seed), "--encoder-layers", str(dims["encoder_layers"]),
         "--decoder-layers", str(dims["decoder_layers"])] + rest)
    bank = train.Bank(bank_path)
    measure = Measure(bank, new_ids)
    began = time.time()

    def report(step, net, precision):
        if step % args.every:
            return
        cer, right, count, empty, nll = measure(net, precision)
        print("overfit step %d: CER en %.3f ru %.3f, language right en %d/%d ru %d/%d, %d empty, loss on new ids "
              "%.2f, on others %.2f (%.0f s)" % (step, cer["en"], cer["ru"], right["en"], count["en"], right["ru"],
                                                count["ru"], empty, nll[True], nll[False], time.time() - began),
              flush=True)

    torch.set_num_threads(train_args.threads)
    if not os.path.exists(os.path.join(args.out, "checkpoint.pt")):
        state = torch.load(start)
        net = model.Whisper(state["model"]["decoder.trainable"].tolist(), **dims)
        net.load_state_dict(state["model"])
        report(0, net, train.choose_precision(train_args.precision)[0])
    train.run(train_args, bank, report)


if __name__ == "__main__":
    main()
