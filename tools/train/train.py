"""Trains the small Whisper model on synthesised speech, resumable from its checkpoint.

  train.py OUT [--steps N] [--threads T] [--workers W] [--encoder-layers E] [--decoder-layers D]

Every sample is drawn from its own seed (the run seed and the sample's index), so a resumed run sees the same
data it would have seen. Most steps use the first positions of the window (short speech is cheap to train);
the last phase uses the whole 30 s window, as the engine always does. Half the batches take the prompt's
keys and values from a pass over silence, as the engine's cache prefill does."""
import argparse
import collections
import math
import multiprocessing
import os
import random
import time

import numpy as np
import torch

import model
import synth
import texts

# (fraction of the run where the phase ends, encoder positions, batch, {window kind: weight})
PHASES = [
    (0.85, 250, 8, {"start": 0.55, "single": 0.15, "late": 0.25, "noise": 0.05}),
    (1.00, 1500, 2, {"start": 0.3, "multi": 0.45, "late": 0.2, "noise": 0.05}),
]
CTC_WEIGHT = 0.3
PROMPT = 3  # start of transcript, language, task: the positions the cache prefill fills

_worker = {}


def _init_worker(seed):
    torch.set_num_threads(1)
    _worker.update(seed=seed, tokenizer=texts.Tokenizer(),
                   words={language: texts.word_list(language) for language in ("en", "ru")})


def make_sample(job):
    index, positions, kinds = job
    rng = random.Random(_worker["seed"] * 1_000_003 + index)
    kind = rng.choices(list(kinds), weights=list(kinds.values()))[0]
    mel, first, tokens, _ = synth.window(rng, _worker["tokenizer"], _worker["words"], kind, positions)
    return mel, first, tokens, kind == "noise"


def phase_of(step, steps):
    for end, positions, batch, kinds in PHASES:
        if step < end * steps:
            return positions, batch, kinds
    return PHASES[-1][1:]


class Batches:
    """Samples made ahead by worker processes, at most `ahead` in flight."""

    def __init__(self, pool, steps, start_step, ahead=96):
        self.pool, self.steps, self.ahead = pool, steps, ahead
        self.pending = collections.deque()
        self.step = start_step
        self.index = sum(phase_of(s, steps)[1] for s in range(start_step))
        self.queued_step, self.queued_in_step = start_step, 0

    def _fill(self):
        while len(self.pending) < self.ahead and self.queued_step < self.steps:
            positions, batch, kinds = phase_of(self.queued_step, self.steps)
            job = (self.index + len(self.pending), positions, kinds)
            self.pending.append(self.pool.apply_async(make_sample, (job,)))
            self.queued_in_step += 1
            if self.queued_in_step == batch:
                self.queued_step, self.queued_in_step = self.queued_step + 1, 0

    def next(self):
        positions, batch, _ = phase_of(self.step, self.steps)
        self._fill()
        samples = [self.pending.popleft().get() for _ in range(batch)]
        self.index += batch
        self.step += 1
        return samples


def collate(samples):
    mel = torch.from_numpy(np.stack([s[0] for s in samples]))
    first = torch.tensor([s[1] for s in samples])
    length = max(len(s[2]) for s in samples)
    inputs = torch.full((len(samples), length - 1), texts.EOT, dtype=torch.long)
    targets = torch.full((len(samples), length - 1), -100, dtype=torch.long)
    for i, (_, _, tokens, no_speech) in enumerate(samples):
        inputs[i, :len(tokens) - 1] = torch.tensor(tokens[:-1])
        targets[i, :len(tokens) - 1] = torch.tensor(tokens[1:])
        targets[i, 0] = texts.NO_CAPTIONS if no_speech else tokens[1]
        targets[i, 1] = -100  # the task is always given
        if tokens[3] == texts.NO_TIMESTAMPS:
            targets[i, 2] = -100  # so is the no-timestamps token
    return mel, first, inputs, targets


class AlignmentHead(torch.nn.Module):
    """Connectionist temporal classification of the encoder output over the transcripts' text tokens: trains
    the encoder to hear from the first steps on, before the decoder learns to attend to it. Not exported."""

    def __init__(self, trainable, d):
        super().__init__()
        text = [t for t in trainable if t < texts.EOT]
        index = torch.full((texts.VOCAB,), -1, dtype=torch.long)
        index[torch.tensor(text)] = torch.arange(len(text))
        self.register_buffer("index", index)
        self.linear = torch.nn.Linear(d, len(text) + 1)  # the last class is the blank

    def forward(self, memory, inputs):
        logp = self.linear(memory).log_softmax(dim=-1).transpose(0, 1)
        text = [self.index[row[(row < texts.EOT)]] for row in inputs]
        lengths = torch.tensor([len(t) for t in text])
        positions = torch.full((memory.shape[0],), memory.shape[1], dtype=torch.long)
        return torch.nn.functional.ctc_loss(logp, torch.cat(text), positions, lengths, blank=logp.shape[2] - 1,
                                            zero_infinity=True)


def loss_of(net, mel, first, inputs, targets, silence, head=None):
    memory = net.encoder(mel, first)
    decoder = net.decoder
    aligned = 0 if head is None else CTC_WEIGHT * head(memory, inputs)
    mapped = torch.where(targets >= 0, decoder.index[targets.clamp(min=0)], targets)
    if silence is None:
        logp = decoder(inputs, memory)
        return torch.nn.functional.nll_loss(logp.transpose(1, 2), mapped) + aligned
    cache = []
    decoder(inputs[:, :PROMPT], silence, cache=cache)
    logp = decoder(inputs[:, PROMPT:], memory, first=PROMPT, prefix=cache)
    return torch.nn.functional.nll_loss(logp.transpose(1, 2), mapped[:, PROMPT:]) + aligned


def silence_memory(net):
    with torch.no_grad():
        return net.encoder(torch.full((1, 80, 3000), -1.5)).detach()


def learning_rate(step, steps, peak, warmup=200):
    if step < warmup:
        return peak * (step + 1) / warmup
    progress = (step - warmup) / max(1, steps - warmup)
    return peak * (0.1 + 0.9 * 0.5 * (1 + math.cos(math.pi * progress)))


def save(path, net, head, optimizer, step, args):
    state = {"model": net.state_dict(), "head": head.state_dict(), "optimizer": optimizer.state_dict(), "step": step, "args": vars(args),
             "dims": net.dims}
    torch.save(state, path + ".tmp")
    os.replace(path + ".tmp", path)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("out")
    parser.add_argument("--steps", type=int, default=2400)
    parser.add_argument("--threads", type=int, default=2)
    parser.add_argument("--workers", type=int, default=2)
    parser.add_argument("--seed", type=int, default=22)
    parser.add_argument("--lr", type=float, default=3e-4)
    parser.add_argument("--encoder-layers", type=int, default=2)
    parser.add_argument("--decoder-layers", type=int, default=2)
    parser.add_argument("--save-every", type=int, default=100)
    args = parser.parse_args()
    torch.set_num_threads(args.threads)
    torch.manual_seed(args.seed)
    os.makedirs(args.out, exist_ok=True)
    path = os.path.join(args.out, "checkpoint.pt")

    net = model.Whisper(texts.trainable_tokens(texts.Tokenizer()), encoder_layers=args.encoder_layers,
                        decoder_layers=args.decoder_layers)
    head = AlignmentHead(texts.trainable_tokens(texts.Tokenizer()), net.dims["d"])
    parameters = list(net.named_parameters()) + list(head.named_parameters())
    decay = [p for n, p in parameters if p.dim() >= 2]
    rest = [p for n, p in parameters if p.dim() < 2]
    optimizer = torch.optim.AdamW([{"params": decay, "weight_decay": 0.01}, {"params": rest, "weight_decay": 0}],
                                  lr=args.lr, betas=(0.9, 0.98), eps=1e-6)
    step = 0
    if os.path.exists(path):
        state = torch.load(path)
        net.load_state_dict(state["model"])
        head.load_state_dict(state["head"])
        optimizer.load_state_dict(state["optimizer"])
        step = state["step"]
        print("resumed at step", step, flush=True)

    os.environ["OPENBLAS_NUM_THREADS"] = "1"  # read by the workers' own BLAS when they start
    pool = multiprocessing.get_context("spawn").Pool(args.workers, _init_worker, (args.seed,))
    batches = Batches(pool, args.steps, step)
    flips = random.Random(args.seed)
    for _ in range(step):
        flips.random()
    silence, average, began = None, None, time.time()
    while step < args.steps:
        samples = batches.next()
        if step % 20 == 0 or silence is None:
            silence = silence_memory(net)
        for group in optimizer.param_groups:
            group["lr"] = learning_rate(step, args.steps, args.lr)
        mel, first, inputs, targets = collate(samples)
        prefix = flips.random() < 0.5
        loss = loss_of(net, mel, first, inputs, targets, silence if prefix else None, head)
        optimizer.zero_grad()
        loss.backward()
        norm = torch.nn.utils.clip_grad_norm_([p for _, p in parameters], 1.0)
        step += 1
        if not (torch.isfinite(loss) and torch.isfinite(norm)):
            print("step %d skipped: loss %s, gradient norm %s, mel finite %s, prefix %s" %
                  (step, loss.item(), norm.item(), bool(torch.isfinite(mel).all()), prefix), flush=True)
            continue
        optimizer.step()
        average = loss.item() if average is None else 0.95 * average + 0.05 * loss.item()
        if step % 10 == 0:
            print("step %d loss %.4f avg %.4f lr %.2e positions %d %.1f s" %
                  (step, loss.item(), average, optimizer.param_groups[0]["lr"], mel.shape[2] // 2,
                   time.time() - began), flush=True)
        if step % args.save_every == 0 or step == args.steps:
            save(path, net, head, optimizer, step, args)
            if step % 500 == 0:
                save(os.path.join(args.out, "checkpoint-%d.pt" % step), net, head, optimizer, step, args)
    pool.terminate()


if __name__ == "__main__":
    main()
