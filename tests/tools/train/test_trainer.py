"""Checks of the model trainer (tools/train): the pieces whose faults would not stop training but would quietly
spoil the model. Exits 77 (skipped) where PyTorch is not installed."""
import contextlib
import copy
import json
import math
import os
import random
import sys
import tempfile
import unittest
import unittest.mock
import wave

try:
    import torch
except ImportError:
    print("PyTorch is not installed")
    sys.exit(77)

import numpy as np
import torch.nn.functional as F

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "tools", "train"))
import attention  # noqa: E402
import augment  # noqa: E402
import export  # noqa: E402
import import_model  # noqa: E402
import interpolate  # noqa: E402
import model  # noqa: E402
import real  # noqa: E402
import synth  # noqa: E402
import texts  # noqa: E402
import train  # noqa: E402

# Results must not depend on how many threads the machine offers.
torch.set_num_threads(2)
torch.manual_seed(0)
random.seed(0)
np.random.seed(0)

# A few token ids of each kind stand in for the full table: small models, fast checks.
TRAINABLE = sorted(set(range(200, 260)) | set(range(texts.EOT, texts.TIMESTAMP_BEGIN + 20)) |
                   {texts.TIMESTAMP_BEGIN + 1500})


def reference_attention(q, k, v, mask):
    scores = q @ k.transpose(-1, -2)
    if mask is not None:
        scores = scores + mask
    return scores.softmax(dim=-1) @ v


class AttentionTest(unittest.TestCase):
    def check(self, dtype, tolerance):
        torch.manual_seed(1)
        q = torch.randn(3, 2, 7, 8, dtype=torch.float64)
        k, v = torch.randn(1, 2, 9, 8, dtype=torch.float64), torch.randn(1, 2, 9, 8, dtype=torch.float64)
        mask = torch.full((7, 9), float("-inf"), dtype=torch.float64).triu(3)
        grad = torch.randn(3, 2, 7, 8, dtype=torch.float64)
        for m in (None, mask):
            leaves = [t.clone().requires_grad_() for t in (q, k, v)]
            expected = reference_attention(*leaves, m)
            expected.backward(grad)
            ours = [t.to(dtype).requires_grad_() for t in (q, k, v)]
            got = attention.attend(*ours, None if m is None else m.float())
            got.backward(grad.to(dtype))
            self.assertLess((got.double() - expected).abs().max().item(), tolerance)
            for mine, theirs in zip(ours, leaves):
                self.assertEqual(mine.grad.shape, theirs.shape)
                self.assertLess((mine.grad.double() - theirs.grad).abs().max().item(), tolerance)

    def test_float32_matches_the_plain_form_forward_and_backward(self):
        self.check(torch.float32, 1e-5)

    def test_bfloat16_matches_the_plain_form_within_its_precision(self):
        self.check(torch.bfloat16, 0.1)


class GeluTest(unittest.TestCase):
    def test_gradient_arriving_transposed_is_right(self):
        # The encoder transposes right after its last GELU; oneDNN's backward got such gradients wrong.
        torch.manual_seed(2)
        x = torch.randn(4, 96, 50)
        grad = torch.randn(4, 50, 96)
        exact = x.double().requires_grad_()
        F.gelu(exact).transpose(1, 2).backward(grad.double())
        for dtype, tolerance in ((torch.float32, 1e-5), (torch.bfloat16, 0.05)):
            ours = x.to(dtype).clone().requires_grad_()
            model.gelu(ours).transpose(1, 2).backward(grad.to(dtype))
            self.assertLess((ours.grad.double() - exact.grad).abs().max().item(), tolerance, dtype)


class ModelTest(unittest.TestCase):
    def setUp(self):
        torch.manual_seed(3)
        self.mel = torch.randn(2, 80, 100)
        self.tokens = torch.tensor([[texts.SOT, texts.LANGUAGE["en"], texts.TRANSCRIBE, 201, 202, 700],
                                    [texts.SOT, texts.LANGUAGE["ru"], texts.TRANSCRIBE, texts.TIMESTAMP_BEGIN,
                                     230, texts.EOT]])

    def test_grown_model_computes_what_the_smaller_one_did(self):
        small = model.Whisper(TRAINABLE, d=64, heads=2, encoder_layers=1, decoder_layers=1)
        head = train.AlignmentHead(TRAINABLE, 64)
        with torch.no_grad():  # output biases that are not zero, so a layer left unzeroed would show
            for p in small.parameters():
                p.add_(torch.randn_like(p) * 0.05)
        state = {"model": small.state_dict(), "head": head.state_dict(), "dims": small.dims}
        for layers in ((3, 1), (1, 3), (2, 2)):
            with self.subTest(layers=layers):
                big = model.Whisper(TRAINABLE, d=64, heads=2, encoder_layers=layers[0], decoder_layers=layers[1])
                train.grow(big, train.AlignmentHead(TRAINABLE, 64), state)
                with torch.no_grad():
                    memory = small.encoder(self.mel)
                    self.assertLess((big.encoder(self.mel) - memory).abs().max().item(), 1e-5)
                    self.assertLess((big.decoder(self.tokens, memory) - small.decoder(self.tokens, memory))
                                    .abs().max().item(), 1e-5)
        deeper = model.Whisper(TRAINABLE, d=64, heads=2, encoder_layers=1, decoder_layers=2)
        state = {"model": deeper.state_dict(), "head": head.state_dict(), "dims": deeper.dims}
        with self.assertRaises(SystemExit):
            train.grow(model.Whisper(TRAINABLE, d=64, heads=2, encoder_layers=3, decoder_layers=1),
                       train.AlignmentHead(TRAINABLE, 64), state)

    def test_a_fresh_alignment_head_is_fitted_to_the_encoder_without_moving_it(self):
        tokenizer = texts.Tokenizer()
        spoken = {"en": tokenizer.encode(" stop it"), "ru": tokenizer.encode(" ёлка")}
        trainable = sorted(set(TRAINABLE).union(*spoken.values()))
        length = max(map(len, spoken.values()))
        tokens = torch.tensor([[texts.SOT, texts.LANGUAGE[language], texts.TRANSCRIBE] + text +
                               [texts.EOT] * (length + 1 - len(text)) for language, text in spoken.items()])
        net = model.Whisper(trainable, d=64, heads=2, encoder_layers=1, decoder_layers=1)
        head = train.AlignmentHead(trainable, 64)
        before = copy.deepcopy(net.state_dict())
        first, last = train.fit_head(net, head, [(self.mel, None, tokens, None)] * train.HEAD_FIT_BATCHES, "float32")
        self.assertLess(last, first / 2)
        for name, tensor in net.state_dict().items():
            self.assertTrue(torch.equal(tensor, before[name]), name)

    def test_interpolated_checkpoint_lies_between_its_two_and_refuses_other_networks(self):
        def checkpoint(trainable, shift, layers=1):
            net = model.Whisper(trainable, d=64, heads=2, encoder_layers=layers, decoder_layers=1)
            with torch.no_grad():
                for p in net.parameters():
                    p.add_(shift)
            return {"model": net.state_dict(), "head": train.AlignmentHead(trainable, 64).state_dict(),
                    "optimizer": {}, "step": 7, "args": {}, "dims": net.dims}
        start, trained = checkpoint(TRAINABLE, 0.0), checkpoint(TRAINABLE, 0.5)
        for share in (0.0, 0.3, 1.0):
            with self.subTest(share=share):
                mixed = interpolate.interpolate(start, trained, share)
                for name, value in mixed["model"].items():
                    a, b = start["model"][name], trained["model"][name]
                    expected = a + share * (b - a) if value.is_floating_point() else b
                    self.assertTrue(torch.allclose(value, expected, atol=1e-6), name)
                net = model.Whisper(TRAINABLE, d=64, heads=2, encoder_layers=1, decoder_layers=1)
                net.load_state_dict(mixed["model"])  # exportable as it stands
        for other in (checkpoint(sorted(set(TRAINABLE) - {201} | {261}), 0.5), checkpoint(TRAINABLE, 0.5, 2)):
            with self.assertRaises(SystemExit):
                interpolate.interpolate(start, other, 0.5)

    def test_widened_token_set_keeps_the_trained_rows_and_starts_the_new_ones_warm(self):
        hello = [texts.Tokenizer().ranks[bytes([c])] for c in b" hello"]  # its bytes' ids
        narrow = sorted(set(TRAINABLE + hello) - {202})
        wide = sorted(narrow + [202, 7751])  # 7751 is " hello"
        small = model.Whisper(narrow, d=64, heads=2, encoder_layers=1, decoder_layers=1)
        with torch.no_grad():
            small.decoder.rows.add_(torch.randn_like(small.decoder.rows))
        weights = small.state_dict()
        big = model.Whisper(wide, d=64, heads=2, encoder_layers=1, decoder_layers=1)
        source = train.widen(weights, big)
        big.load_state_dict(weights)
        old, new = small.decoder.rows.detach(), big.decoder.rows.detach()
        self.assertEqual(source[wide.index(202)].item(), -1)
        for token in (201, texts.EOT, texts.TIMESTAMP_BEGIN + 7):
            self.assertTrue(torch.equal(new[wide.index(token)], old[narrow.index(token)]))
        self.assertTrue(torch.equal(new[-1], old[-1]))
        self.assertFalse(torch.equal(new[wide.index(202)], new[wide.index(7751)]))
        # " hello" starts near its pieces' mean (the bytes of 200-259 spell it), 202 near the trained text rows'.
        for token, expected in ((7751, old[[narrow.index(t) for t in hello]].mean(dim=0)),
                                (202, old[[narrow.index(t) for t in narrow if t < texts.EOT]].mean(dim=0))):
            self.assertGreater(F.cosine_similarity(new[wide.index(token)], expected, dim=0).item(), 0.9, token)
        self.assertIsNone(train.widen(big.state_dict(), big))
        with self.assertRaises(SystemExit):
            train.widen(big.state_dict(), small)

    def test_exported_table_gives_every_id_its_row_and_untrained_ids_the_shared_one(self):
        net = model.Whisper(TRAINABLE, d=64, heads=2, encoder_layers=1, decoder_layers=1)
        with torch.no_grad():
            net.decoder.time_projection.normal_()
            table = net.decoder.full_embedding()
            rows = net.decoder.table()
        self.assertEqual(table.shape, (texts.VOCAB, 64))
        self.assertTrue(torch.equal(table[201], rows[TRAINABLE.index(201)]))
        self.assertTrue(torch.equal(table[700], rows[-1]))
        self.assertTrue(torch.equal(table[5000], rows[-1]))
        # Timestamp rows carry the time projection; the others do not.
        own = net.decoder.rows.detach()
        stamp = TRAINABLE.index(texts.TIMESTAMP_BEGIN + 3)
        self.assertFalse(torch.allclose(table[texts.TIMESTAMP_BEGIN + 3], own[stamp]))
        self.assertTrue(torch.equal(table[230], own[TRAINABLE.index(230)]))

    def test_reduced_softmax_equals_the_softmax_over_the_exported_table(self):
        # The shared row stands for every untrained id: what the engine computes over the exported table must be
        # what training optimised.
        net = model.Whisper(TRAINABLE, d=64, heads=2, encoder_layers=1, decoder_layers=1)
        hidden = []
        net.decoder.layer_norm.register_forward_hook(lambda module, inputs, output: hidden.append(output))
        with torch.no_grad():
            net.decoder.rows[-1] += 0.5  # make the shared row stand out
            logp = net.decoder(self.tokens, net.encoder(self.mel))
            full = (hidden[0] @ net.decoder.full_embedding().T).log_softmax(dim=-1)
        for token in (201, texts.EOT, texts.TIMESTAMP_BEGIN + 7):
            expected = full[..., token]
            self.assertLess((logp[..., TRAINABLE.index(token)] - expected).abs().max().item(), 1e-4)
        untrained = full[..., 5000]
        self.assertLess((logp[..., -1] - net.decoder.shared_count - untrained).abs().max().item(), 1e-4)

    def gradients(self, net, head, precision):
        """Each parameter group's gradient (a layer, a convolution, the head...) of both losses, as float64."""
        net.zero_grad()
        head.zero_grad()
        dtype = torch.float64 if precision == "float64" else torch.float32
        targets = torch.cat([self.tokens[:, 1:], torch.full((2, 1), texts.EOT)], dim=1)
        targets[:, 1] = -100
        with torch.no_grad(), train.autocast(precision):
            silence = net.encoder(torch.full((1, 80, 3000), -1.5, dtype=dtype))[:, :50]
        with train.autocast(precision):
            decoded, aligned, _ = train.losses(net, head, self.mel.to(dtype), torch.tensor([0, 700]), self.tokens,
                                               targets, silence)
        (decoded + aligned).backward()
        groups = {}
        named = list(net.named_parameters()) + [("head." + n, p) for n, p in head.named_parameters()]
        for name, p in named:
            parts = name.split(".")
            group = ".".join(parts[:3] if "layers" in parts else parts[:-1])
            groups.setdefault(group, []).append(p.grad.double().flatten())
        return {group: torch.cat(grads) for group, grads in groups.items()}

    def test_bfloat16_gradients_stay_within_its_precision_of_float64(self):
        # A wrong kernel under autocast shows as gradients pointing elsewhere or blowing up, not as an error. Every
        # product rounds its inputs to bfloat16 (8 bits: epsilon 2^-8) and accumulates in float32, so each group's
        # gradient lies within a few epsilons of the exact one: about 2 with oneDNN's kernels, about 5 with
        # PyTorch's own. The broken GELU backward gave hundreds of epsilons to infinities in the convolutions.
        net = model.Whisper(TRAINABLE, d=64, heads=2, encoder_layers=2, decoder_layers=1)
        head = train.AlignmentHead(TRAINABLE, 64)
        exact = self.gradients(copy.deepcopy(net).double(), copy.deepcopy(head).double(), "float64")
        epsilon = 2.0 ** -8
        for attempt in range(3):  # that fault gave other garbage on each pass
            ours = self.gradients(net, head, "bfloat16")
            for group, reference in exact.items():
                error = ((ours[group] - reference).norm() / reference.norm()).item()
                self.assertLess(error, 16 * epsilon, "%s, pass %d: %.1f epsilons" % (group, attempt, error / epsilon))

    def test_no_caption_penalty_weighs_what_is_left_once_end_of_text_is_barred(self):
        net = model.Whisper(TRAINABLE, d=64, heads=2, encoder_layers=1, decoder_layers=1)
        index = net.decoder.index
        columns = len(TRAINABLE) + 1
        for eot, no_caption, expected in ((0.9, 0.09, -math.log(0.1)), (0.9, 0.0, 0.0), (0.0, 0.5, -math.log(0.5))):
            probabilities = torch.full((1, columns), (1 - eot - no_caption) / (columns - 2), dtype=torch.float64)
            probabilities[0, index[texts.EOT]] = eot
            probabilities[0, index[texts.NO_CAPTIONS]] = no_caption
            got = train.no_caption_penalty(net.decoder, probabilities.log()).item()
            self.assertAlmostEqual(got, expected, places=6, msg=(eot, no_caption))

    def test_alignment_head_spells_the_transcript_and_skips_what_it_cannot_hear(self):
        tokenizer = texts.Tokenizer()
        russian = tokenizer.encode(" Ёлка, стоп!")  # letters split across byte-level tokens
        english = tokenizer.encode(" it's ok")
        head = train.AlignmentHead(TRAINABLE + russian + english, 64)
        letters = lambda text: [train.ALPHABET.index(c) for c in text]  # noqa: E731
        self.assertEqual(head.spelling([texts.SOT] + russian + [texts.EOT]), letters("ёлка стоп"))
        self.assertEqual(head.spelling(english + [texts.TIMESTAMP_BEGIN]), letters("it's ok"))
        # 700 is not trainable: the model cannot write it, so the head does not hear it.
        memory = torch.randn(2, 50, 64, requires_grad=True)
        without = self.tokens.clone()
        without[0, 5] = texts.EOT
        self.assertEqual(head.spelling(self.tokens[0]), head.spelling(without[0]))
        loss = head(memory, self.tokens)
        self.assertTrue(torch.isfinite(loss))
        self.assertAlmostEqual(loss.item(), head(memory, without).item(), places=5)
        loss.backward()
        self.assertTrue(torch.isfinite(memory.grad).all())


class NewRowsTest(unittest.TestCase):
    """The overfit check in small: a tiny model trained on some ids, then taught ids it never wrote."""

    PROMPT = [texts.SOT, texts.LANGUAGE["en"], texts.TRANSCRIBE, texts.NO_TIMESTAMPS]

    @staticmethod
    def fit(net, optimizer, mel, tokens, steps):
        memory = net.encoder(mel).detach()
        for _ in range(steps):
            logp = net.decoder(tokens[:, :-1], memory)
            loss = F.nll_loss(logp.transpose(1, 2), net.decoder.index[tokens[:, 1:]])
            optimizer.zero_grad()
            loss.backward()
            optimizer.step()

    def loss_on(self, net, mel, tokens, ids):
        """Mean loss on the targets that are among ids."""
        with torch.no_grad():
            logp = net.decoder(tokens[:, :-1], net.encoder(mel))
            picked = -logp.gather(2, net.decoder.index[tokens[:, 1:]][..., None])[..., 0]
        return picked[torch.isin(tokens[:, 1:], torch.tensor(ids))].mean().item()

    def sequences(self, rng, ids, count=8):
        return torch.tensor([self.PROMPT + rng.choices(ids, k=5) + [texts.EOT] for _ in range(count)])

    def test_new_ids_start_distinct_not_pushed_down_and_learn_at_the_token_rate(self):
        torch.manual_seed(5)
        rng = random.Random(5)
        old_ids = sorted(set(TRAINABLE) | set(range(256)))  # every byte: any new id can be spelt
        new_ids = texts.Tokenizer().encode(" hello world garden queen")
        mel = torch.randn(8, 80, 40)
        small = model.Whisper(old_ids, d=64, heads=2, encoder_layers=1, decoder_layers=1)
        text = [t for t in old_ids if t < texts.EOT]
        optimizer = torch.optim.Adam(small.parameters(), lr=3e-3)
        self.fit(small, optimizer, mel, self.sequences(rng, text), 60)  # the shared row goes down as it did

        wide = sorted(old_ids + new_ids)
        warm = model.Whisper(wide, d=64, heads=2, encoder_layers=1, decoder_layers=1)
        weights = small.state_dict()
        train.widen(weights, warm)
        warm.load_state_dict(weights)
        cold = copy.deepcopy(warm)  # the new rows as the shared one, as they were imported before
        with torch.no_grad():
            cold.decoder.rows[[wide.index(t) for t in new_ids]] = cold.decoder.rows[-1].clone()
        rows = warm.decoder.rows.detach()[[wide.index(t) for t in new_ids] + [-1]]
        self.assertGreater(torch.cdist(rows, rows).add(torch.eye(len(rows)) * 1e9).min().item(), 1e-3)

        # Started warm, a new id is not pushed down as the shared row is; at the token table's own rate, it learns.
        tokens = self.sequences(rng, new_ids + text)
        started = self.loss_on(warm, mel, tokens, new_ids)
        self.assertLess(started, self.loss_on(cold, mel, tokens, new_ids) - 0.5)
        learnt = {}
        for scale in (1.0, 10.0):
            net = copy.deepcopy(warm)
            parameters = list(net.named_parameters())
            optimizer = train.make_optimizer(parameters, 0.0)
            train.set_rates(optimizer, 1e-3, scale)
            self.fit(net, optimizer, mel, tokens, 20)
            learnt[scale] = self.loss_on(net, mel, tokens, new_ids)
        self.assertLess(learnt[10.0], min(learnt[1.0], started / 2))


class PrecisionTest(unittest.TestCase):
    def test_bfloat16_only_where_the_cpu_has_its_instructions_unless_asked(self):
        with tempfile.TemporaryDirectory() as folder:
            path = os.path.join(folder, "cpuinfo")
            cases = [("flags\t\t: fpu avx2 avx512f avx512_bf16 amx_tile\n", "auto", "bfloat16"),
                     ("flags\t\t: fpu avx2 fma\nbugs\t\t: avx512_bf16\n", "auto", "float32"),
                     ("flags\t\t: fpu avx2 fma\n", "bfloat16", "bfloat16"),
                     ("flags\t\t: fpu avx512_bf16\n", "float32", "float32"),
                     (None, "auto", "float32")]
            for cpuinfo, asked, expected in cases:
                if cpuinfo is not None:
                    with open(path, "w", encoding="utf-8") as f:
                        f.write(cpuinfo)
                chosen, why = train.choose_precision(asked, path if cpuinfo is not None else path + ".missing")
                self.assertEqual(chosen, expected, (cpuinfo, asked))
                self.assertTrue(why)


class AugmentTest(unittest.TestCase):
    @staticmethod
    def tone(frequency, seconds=1.0):
        return np.sin(2 * np.pi * frequency * np.arange(int(seconds * train.RATE)) / train.RATE).astype(np.float32)

    @staticmethod
    def peak_hz(audio):
        return float(np.argmax(np.abs(np.fft.rfft(audio)))) * train.RATE / len(audio)

    def test_speed_shortens_the_audio_and_raises_its_pitch_by_the_factor(self):
        for factor in (0.9, 1.12):
            faster = augment.speed(self.tone(500), factor)
            self.assertEqual(len(faster), round(train.RATE / factor))
            self.assertAlmostEqual(self.peak_hz(faster), 500 * factor, delta=3)

    def test_telephone_keeps_the_voice_band_and_drops_what_lies_outside_it(self):
        for frequency, kept in ((1000, True), (3000, True), (100, False), (6000, False)):
            out = augment.telephone(self.tone(frequency))
            self.assertEqual(len(out), train.RATE)
            ratio = float(np.sqrt((out ** 2).mean() / (self.tone(frequency) ** 2).mean()))
            if kept:
                self.assertGreater(ratio, 0.7, frequency)
            else:
                self.assertLess(ratio, 0.1, frequency)

    def test_reverberation_keeps_the_length_and_the_direct_sound(self):
        rng, nprng = random.Random(1), np.random.default_rng(1)
        click = np.zeros(train.RATE, dtype=np.float32)
        click[100] = 1.0
        for _ in range(5):
            response = augment.room_response(rng, nprng)
            out = augment.reverberate(click, response)
            self.assertEqual(len(out), len(click))
            self.assertAlmostEqual(float(out[100]), 1.0, places=4)
            self.assertLess(float(np.abs(out[:100]).max()), 1e-5)  # nothing before the sound
            self.assertGreater(float(np.abs(out[200:]).max()), 0)

    def test_vocal_tract_warp_moves_a_tone_by_its_factor(self):
        audio = torch.from_numpy(np.stack([self.tone(1000, 2.0)] * 3))
        mel = synth.log_mel(audio, torch.tensor([1.0, 0.9, 1.1]))
        bands = mel.mean(dim=2).argmax(dim=1).tolist()
        self.assertLess(bands[1], bands[0])
        self.assertGreater(bands[2], bands[0])
        self.assertTrue(torch.equal(mel[0], synth.log_mel(audio[:1])[0]))


class WindowTest(unittest.TestCase):
    """Training windows from a small bank of noise standing in for speech."""

    @classmethod
    def setUpClass(cls):
        rng = np.random.default_rng(4)
        lengths = rng.integers(8000, 30000, size=12)
        audio = (rng.standard_normal(int(lengths.sum())) * 8000).astype(np.int16)
        meta = [{"language": ("en", "ru")[i % 2], "text": "w%d" % i, "tokens": [200 + i, 230 + i]}
                for i in range(12)]
        edges = np.array([[0.1, n / train.RATE - 0.1] for n in lengths], dtype=np.float32)
        cls.folder = tempfile.TemporaryDirectory()
        path = os.path.join(cls.folder.name, "bank.npz")
        np.savez(path, audio=audio, offsets=np.concatenate([[0], np.cumsum(lengths)[:-1]]), lengths=lengths,
                 edges=edges, meta=np.array(json.dumps(meta)))
        cls.bank = train.Bank(path)

    @classmethod
    def tearDownClass(cls):
        cls.folder.cleanup()

    def test_bank_sets_give_each_set_its_phrases_as_heard(self):
        import evaluate
        path = os.path.join(self.folder.name, "bank.npz")
        sets = [(name, language, list(audios)) for name, language, audios in evaluate.bank_sets(path, 4)]
        self.assertEqual([(name, language) for name, language, _ in sets], [("espeak", "en"), ("espeak", "ru")])
        for _, language, audios in sets:
            own = {int(self.bank.lengths[i]) for i in self.bank.by_language[language]}
            self.assertEqual(len(audios), 4)
            self.assertTrue(all(len(a) in own for a in audios))
            self.assertEqual(len({a.tobytes() for a in audios}), 4)  # distinct phrases

    def test_same_seed_and_step_give_the_same_batch(self):
        a = train.make_batch(self.bank, 5, 17, train.CROP, 4)
        b = train.make_batch(self.bank, 5, 17, train.CROP, 4)
        c = train.make_batch(self.bank, 5, 18, train.CROP, 4)
        for x, y in zip(a, b):
            self.assertTrue(torch.equal(x, y))
        self.assertFalse(torch.equal(a[2], c[2]))

    def test_transcripts_are_well_formed_and_timestamps_lie_inside_the_crop(self):
        for positions in (train.CROP, train.LONG_CROP, train.FULL):
            with self.subTest(positions=positions):
                self.check_windows(positions)

    def check_windows(self, positions):
        rng, nprng = random.Random(6), np.random.default_rng(6)
        seen_timestamps = seen_plain = seen_silence = seen_tail = most_segments = 0
        for _ in range(300):
            audio, first, tokens, no_speech = train.make_window(self.bank, rng, nprng, positions)
            self.assertEqual(len(audio), positions * train.SAMPLES_PER_POSITION)
            self.assertTrue(0 <= first <= train.FULL - positions)
            self.assertEqual(tokens[0], texts.SOT)
            self.assertIn(tokens[1], texts.LANGUAGE.values())
            self.assertEqual(tokens[2], texts.TRANSCRIBE)
            self.assertEqual(tokens[-1], texts.EOT)
            body = tokens[3:-1]
            if no_speech:
                seen_silence += 1
                self.assertIn(body, ([texts.NO_TIMESTAMPS], [texts.TIMESTAMP_BEGIN]))
                continue
            language = [k for k, v in texts.LANGUAGE.items() if v == tokens[1]][0]
            words = [t for t in body if t < texts.EOT]
            if not words:  # the tail of a phrase alone, at the window start: speech, but nothing to transcribe
                seen_tail += 1
                self.assertEqual(first, 0)
                self.assertIn(body, ([texts.NO_TIMESTAMPS], [texts.TIMESTAMP_BEGIN]))
                self.assertGreater(np.abs(audio[:int(0.1 * train.RATE)]).max(), 0.01)
                continue
            for t in words:  # every phrase of a window is in the window's language
                self.assertEqual(self.bank.meta[(t - 200) % 30]["language"], language)
            if body[0] == texts.NO_TIMESTAMPS:
                seen_plain += 1
                continue
            seen_timestamps += 1
            stamps = [(t - texts.TIMESTAMP_BEGIN) * 0.02 for t in body if t >= texts.TIMESTAMP_BEGIN]
            self.assertEqual(len(stamps) % 2, 0)
            most_segments = max(most_segments, len(stamps) // 2)
            self.assertEqual(stamps, sorted(stamps))
            # The first segment starts with the window, as the engine's prompt does; all else lies in the crop.
            begin, end = first * 0.02, (first + positions) * 0.02
            self.assertEqual(stamps[0], 0.0)
            self.assertGreaterEqual(min(stamps[1:]), begin - 0.03)
            self.assertLessEqual(stamps[-1], end + 0.03)
        self.assertGreaterEqual(min(seen_timestamps, seen_plain, seen_silence, seen_tail), 2)  # each kind occurs
        self.assertEqual(most_segments, 6 if positions == train.FULL else 3)  # whole windows hold more phrases

    def test_a_clean_window_holds_its_phrases_as_recorded(self):
        # No speed change, room, noise or channel: the window's sound is its phrases' samples and silence.
        rng, nprng = random.Random(10), np.random.default_rng(10)
        checked = 0
        for _ in range(60):
            audio, first, tokens, no_speech = train.make_window(self.bank, rng, nprng, train.LONG_CROP, False)
            phrases = [t - 200 for t in tokens[3:-1] if 200 <= t < 230]  # a phrase's first token
            if no_speech or not phrases or audio[0] != 0:  # a tail at the start is not in the transcript
                continue
            expected = sum(int(self.bank.lengths[i]) for i in phrases)
            self.assertAlmostEqual(np.count_nonzero(audio), expected, delta=expected // 500)
            checked += 1
        self.assertGreater(checked, 10)

    def test_noise_stops_only_after_the_last_speech_as_a_padded_recording_does(self):
        # In the test bank a phrase's audio runs 0.08 s past its end timestamp and starts 0.08 s before its start
        # timestamp, so the gap between two phrases of a timestamped window holds noise alone.
        rng, nprng = random.Random(9), np.random.default_rng(9)
        rate, stopped, ran_on = train.RATE, 0, 0
        for _ in range(150):
            audio, first, tokens, no_speech = train.make_window(self.bank, rng, nprng, train.FULL)
            stamps = [(t - texts.TIMESTAMP_BEGIN) * 0.02 for t in tokens[3:-1] if t >= texts.TIMESTAMP_BEGIN]
            if no_speech or len(stamps) < 4:
                continue
            gap = audio[int((stamps[1] + 0.1) * rate):int((stamps[2] - 0.1) * rate)]
            if np.count_nonzero(gap) < len(gap) / 2:
                continue  # a window without noise
            end = int((stamps[-1] + 0.08) * rate)  # where the last phrase's audio ends
            after = audio[end + int(0.01 * rate):end + int(0.04 * rate)]
            self.assertGreater(np.count_nonzero(after), len(after) / 2)
            if len(audio) - end > 2.6 * rate:
                if np.any(audio[-int(0.1 * rate):]):
                    ran_on += 1
                else:
                    stopped += 1
        self.assertGreater(min(stopped, ran_on), 3, (stopped, ran_on))

    def test_phrases_are_picked_by_kind_and_set_weight_and_a_missing_kind_is_skipped(self):
        kinds = ["espeak"] * 6 + ["real:festvox-ru"] * 2 + ["recorded:kal"] * 2 + ["espeak"] * 2 + \
            ["real:fotaq"] * 9 + ["real:ktuberling"]
        n = len(kinds)
        meta = [{"language": "ru" if i < 8 else "en", "kind": kind, "text": "w", "tokens": [200]}
                for i, kind in enumerate(kinds)]
        path = os.path.join(self.folder.name, "kinds.npz")
        np.savez(path, audio=np.zeros(n * 100, dtype=np.int16), offsets=np.arange(n) * 100,
                 lengths=np.full(n, 100), edges=np.zeros((n, 2), dtype=np.float32),
                 meta=np.array(json.dumps(meta)))
        bank = train.Bank(path)
        rng = random.Random(2)
        picks = {language: [bank.meta[bank.pick(rng, language)] for _ in range(6000)] for language in ("en", "ru")}
        self.assertTrue(all(m["language"] == language for language, ms in picks.items() for m in ms))
        share = lambda language, prefix: sum(m["kind"].startswith(prefix) for m in picks[language]) / 6000  # noqa
        weights = dict(train.KIND_WEIGHTS["ru"])  # Russian has no recorded voice here: its weight goes to the rest
        self.assertAlmostEqual(share("ru", "real"), weights["real"] / (weights["real"] + weights["espeak"]),
                               delta=0.03)
        weights = dict(train.KIND_WEIGHTS["en"])
        self.assertAlmostEqual(share("en", "recorded"), weights["recorded"], delta=0.03)
        # A set of one clip beside one of nine: a quarter of the real picks (the square roots), not a tenth.
        self.assertAlmostEqual(share("en", "real:ktuberling") / share("en", "real"), 0.25, delta=0.04)

    def test_full_band_recordings_are_heard_below_4_khz_as_often_as_the_other_languages_are_and_alike_above(self):
        # English: a set of four 8 kHz recordings and one of a full-band recording; Russian: full band only.
        kinds = ["real:game"] * 4 + ["real:cards", "espeak", "real:festvox-ru", "real:festvox-ru", "espeak"]
        rng = np.random.default_rng(5)
        audio = [rng.standard_normal(1600).astype(np.float32) * 0.2 for _ in kinds]
        audio[:4] = [augment.below_4khz(a) for a in audio[:4]]
        audio[5] = augment.band(audio[5], 20, 2500)  # a dull voice
        meta = [{"language": "en" if i < 6 else "ru", "kind": kind, "text": "w", "tokens": [200]}
                for i, kind in enumerate(kinds)]
        path = os.path.join(self.folder.name, "bands.npz")
        np.savez(path, audio=(np.concatenate(audio) * 32768).astype(np.int16), offsets=np.arange(len(kinds)) * 1600,
                 lengths=np.full(len(kinds), 1600), edges=np.zeros((len(kinds), 2), dtype=np.float32),
                 meta=np.array(json.dumps(meta)))
        bank = train.Bank(path)
        # Two thirds of the English real picks are 8 kHz recordings (the square roots of the sets' sizes).
        np.testing.assert_allclose(bank.narrowing, [0, 0, 0, 0, 0, 0, 2 / 3, 2 / 3, 0])
        pick = random.Random(6)
        narrowed = [augment.high_band_share(bank.heard(6, pick)) < 1e-3 for _ in range(600)]
        self.assertAlmostEqual(np.mean(narrowed), 2 / 3, delta=0.06)
        # Heard in full band, a bright phrase (white noise, half its energy above 4 kHz) and a dull one (0.5 %)
        # mostly come out alike up there, whatever they were.
        for index in (4, 5):
            shares = np.array([augment.high_band_share(bank.heard(index, pick)) for _ in range(300)])
            self.assertTrue((shares > 1e-3).all())  # never narrowed
            as_recorded = np.isclose(shares, augment.high_band_share(bank.speech(index)), rtol=1e-3)
            self.assertAlmostEqual(np.mean(~as_recorded), train.BRIGHTENED, delta=0.07)
            self.assertAlmostEqual(np.median(np.log(shares[~as_recorded])), np.mean(train.BRIGHTNESS), delta=0.6)

    @unittest.mock.patch.object(train, "BRIGHTENED", 0.0)  # heard as recorded, so that its samples can be found
    def test_a_phrase_tail_is_the_end_of_its_speech_and_fits_its_room(self):
        rng = random.Random(3)
        endings = {self.bank.speech(i)[:int(self.bank.edges[i][1] * train.RATE)][-20:].tobytes()
                   for i in self.bank.by_language["en"]}
        for room, least in ((0.05, 0), (0.4, 5), (30, 30)):
            tails = [t for t in (train.phrase_tail(self.bank, rng, "en", room) for _ in range(40)) if t is not None]
            self.assertGreaterEqual(len(tails), least, room)
            for tail in tails:
                self.assertTrue(0.1 * train.RATE <= len(tail) <= room * train.RATE)
                self.assertIn(tail[-20:].tobytes(), endings)  # it ends where the phrase's speech ends

    def test_every_noise_has_unit_power_and_its_own_spectrum(self):
        rng, nprng = random.Random(8), np.random.default_rng(8)
        low = {}
        for kind in train.NOISES:
            out = train.noise(self.bank, rng, nprng, kind, 2 * train.RATE)
            self.assertEqual(out.shape, (2 * train.RATE,))
            self.assertAlmostEqual(float((out ** 2).mean()), 1.0, places=3)
            power = np.abs(np.fft.rfft(out)) ** 2
            low[kind] = power[:len(power) // 16].sum() / power.sum()  # below 500 Hz
        self.assertLess(low["white"], 0.1)
        for kind in ("brown", "pink", "hum"):
            self.assertGreater(low[kind], 0.3, kind)

    def test_batch_targets_are_the_next_inputs_after_the_given_prompt(self):
        mel, first, inputs, targets = train.make_batch(self.bank, 7, 3, train.CROP, 6)
        self.assertEqual(tuple(mel.shape), (6, 80, 2 * train.CROP))
        self.assertTrue((targets[:, 1] == -100).all())  # the task is given
        for row_in, row_target in zip(inputs, targets):
            self.assertIn(int(row_target[0]), (texts.NO_CAPTIONS, *texts.LANGUAGE.values()))
            # After the task: nothing to learn in plain mode, <|0.00|> in timestamp mode.
            mode = int(row_in[3])
            self.assertEqual(int(row_target[2]), -100 if mode == texts.NO_TIMESTAMPS else texts.TIMESTAMP_BEGIN)
            for t in range(2, len(row_in) - 1):
                if row_target[t] >= 0:
                    self.assertEqual(int(row_target[t]), int(row_in[t + 1]))
            self.assertIn(texts.EOT, row_target.tolist())


class ImportTest(unittest.TestCase):
    def test_an_exported_model_reads_back_into_the_model_it_was(self):
        # With the full trainable set, as the importer uses: the export's summed table must come apart into the
        # same own rows, the shared row and a zero time projection.
        trainable = texts.trainable_tokens(texts.Tokenizer())
        net = model.Whisper(trainable, d=64, heads=2, encoder_layers=2, decoder_layers=1)
        with torch.no_grad():
            net.decoder.time_projection.normal_()
            net.decoder.rows[-1] += 0.5
        with tempfile.TemporaryDirectory() as folder:
            export.export(net, folder)
            back, cold = import_model.imported(folder)
        self.assertEqual(cold, [])
        self.assertEqual(back.dims, net.dims)
        self.assertFalse(back.decoder.time_projection.any())
        theirs = back.hf_state()
        for name, tensor in net.hf_state().items():  # the export is float16
            if name != "model.encoder.embed_positions.weight":  # computed, not learnt: the same in both
                self.assertTrue(torch.equal(theirs[name], tensor.half().float()), name)


    def test_ids_the_exported_model_had_no_row_for_start_warm(self):
        # The exported table gives such ids the shared row; as it was, they came back trained low and all alike.
        trainable = texts.trainable_tokens(texts.Tokenizer())
        net = model.Whisper(trainable, d=64, heads=2, encoder_layers=1, decoder_layers=1)
        unwritten = [trainable.index(t) for t in texts.Tokenizer().encode(" hello world")]
        with torch.no_grad():
            net.decoder.rows[unwritten] = net.decoder.rows[-1].clone()
        with tempfile.TemporaryDirectory() as folder:
            export.export(net, folder)
            back, cold = import_model.imported(folder)
            same, _ = import_model.imported(folder, warm=False)
        self.assertEqual(cold, sorted(trainable[i] for i in unwritten))
        own = net.decoder.rows.detach().half().float()
        rows, plain = back.decoder.rows.detach(), same.decoder.rows.detach()
        self.assertTrue(torch.equal(plain, own))
        kept = torch.ones(len(own), dtype=torch.bool)
        kept[unwritten] = False
        self.assertTrue(torch.equal(rows[kept], own[kept]))
        for a in unwritten:
            self.assertFalse(torch.equal(rows[a], own[-1]))
        self.assertFalse(torch.equal(rows[unwritten[0]], rows[unwritten[1]]))


class TextsTest(unittest.TestCase):
    def test_number_wordings(self):
        cases = [(247, "en", "plain", "two hundred forty seven"), (247, "en", "and", "two hundred and forty seven"),
                 (1005, "en", "and", "one thousand and five"), (1005, "en", "a", "a thousand and five"),
                 (100, "en", "a", "a hundred"), (2100, "en", "a", "two thousand one hundred"),
                 (1984, "en", "year", "nineteen eighty four"), (2026, "en", "year", "twenty twenty six"),
                 (2005, "en", "year", "two thousand five"), (40, "en", "and", "forty"),
                 (1200, "ru", "one", "одна тысяча двести"), (2200, "ru", "one", "две тысячи двести"),
                 (1000, "ru", "plain", "тысяча")]
        for n, language, wording, expected in cases:
            self.assertEqual(texts.number_words(n, language, wording), expected)

    def test_training_phrases_hold_nothing_held_out_and_the_evaluation_nothing_else(self):
        numbers = {}
        for language in ("en", "ru"):
            for n in range(10000):
                for wording in ("plain",) + texts.WORDINGS[language]:
                    numbers[texts.number_words(n, language, wording)] = n
        rng = random.Random(4)
        tokenizer = texts.Tokenizer()
        trainable = set(texts.trainable_tokens(tokenizer))
        for language in ("en", "ru"):
            words = texts.word_list(language)
            shapes = set()
            for _ in range(3000):
                text = texts.training_phrase(rng, language, words)
                held_out = texts.held_out_number(numbers[text]) if text in numbers else texts.held_out_words(text)
                self.assertFalse(held_out, text)
                self.assertTrue(trainable.issuperset(tokenizer.encode(" " + text)), text)
                shapes.add((text in numbers, len(text.split()) if text not in numbers else 0))
            self.assertIn((False, 1), shapes)  # single words
            self.assertIn((False, 7), shapes)
            for _ in range(300):
                text = texts.unlike_training_phrase(rng, language, words)
                if text in numbers:
                    self.assertTrue(texts.held_out_number(numbers[text]), text)
                    self.assertNotEqual(text, texts.number_words(numbers[text], language), text)
                else:
                    self.assertTrue(texts.held_out_words(text), text)
                    self.assertIn(len(text.split()), range(3, 6))
                self.assertTrue(trainable.issuperset(tokenizer.encode(" " + text)), text)


@contextlib.contextmanager
def entries_in_a_new_cache(loader, set_name):
    """The entries of a set whose clips its loader copies out of the game, loaded afresh into an empty cache."""
    with tempfile.TemporaryDirectory() as cache, unittest.mock.patch.dict(os.environ, {"XDG_CACHE_HOME": cache}):
        loader.cache_clear()
        try:
            yield real.entries(set_name)
        finally:
            loader.cache_clear()


@unittest.skipUnless(os.path.exists(real.FOTAQ) and os.path.exists(real.WORDS), "the game is not installed")
class RealTest(unittest.TestCase):
    def test_game_clips_say_their_lines_and_no_held_out_line_is_trained(self):
        # A dialogue's line that begins with a command (its first part is empty), a cutaway's second part, Joe's
        # remark, an object's description and what Joe says on meeting someone.
        cases = {"020001P2": "you couldn't pilot your way out of a paper bag",
                 "C76B_242": "i told frank that i needed to powder my nose so i better get back before he gets "
                             "suspicious",
                 "JOE00011": "it doesn't seem to open", "JOE05401": "i used to have one of these when i was a kid",
                 "67SSSSJ1": "bad news bob"}
        with entries_in_a_new_cache(real._fotaq, "fotaq") as found:
            texts_of = {e[1]: e[3] for e in found}
            for key, text in cases.items():
                self.assertEqual(texts_of.get(key), text, key)
            self.assertNotIn("020001P1", texts_of)
            self.assertTrue(all(os.path.getsize(e[4]) > 0 for e in found))
        held = [e for e in found if real.held_out(e)]
        self.assertGreaterEqual(len(held), real.FOTAQ_HELD_OUT)
        self.assertFalse({e[3] for e in held} & {e[3] for e in found if not real.held_out(e)})


@unittest.skipUnless(os.path.isdir(real.DRASCULA) and os.path.exists(real.WORDS), "Drascula is not installed")
class DrasculaTest(unittest.TestCase):
    def test_each_speakers_clips_say_their_own_lines_and_the_innkeeper_is_never_trained(self):
        found = real.entries("drascula") + real.entries("drascula-innkeeper")
        texts_of = {e[1]: e[3] for e in found}
        cases = {"1": "that's the second biggest door i've seen in my life", "D1": "hey igor how is everything going",
                 "BJ2": "no my name is billie jean but you can call me b j it's shorter",
                 "VB3": "no i don't know where he lives", "T1": "what happened what's the matter"}
        for key, text in cases.items():
            self.assertEqual(texts_of.get(key), text, key)
        # A line off by one still passes the speaking-rate filter often; it shows as lengths that no longer follow
        # the clips' (correlation 0.3 to 0.7 one line off, 0.85 to 0.99 as read).
        speakers = {}
        for e in found:
            speakers.setdefault(e[1].rstrip("0123456789"), []).append(e)
        for speaker, clips in speakers.items():
            if len(clips) >= 20:
                seconds = [os.path.getsize(e[4]) / real.DRASCULA_RATE for e in clips]
                self.assertGreater(np.corrcoef(seconds, [len(e[3]) for e in clips])[0, 1], 0.8, speaker)
        innkeeper = [e for e in found if e[1].startswith("T")]
        self.assertEqual({e[0] for e in innkeeper}, {"drascula-innkeeper"})
        self.assertTrue(all(real.held_out(e) for e in innkeeper))
        held = [e for e in found if real.held_out(e) and e[0] == "drascula"]
        self.assertTrue(len(found) // 12 < len(held) < len(found) // 4)
        self.assertFalse({e[3] for e in held} & {e[3] for e in found if not real.held_out(e)})
        speech = real.audio(next(e for e in found if e[1] == "1"))  # raw unsigned 8-bit at 11,025 Hz
        self.assertAlmostEqual(len(speech) / real.RATE, os.path.getsize(real.DRASCULA + "/1.ALS") / 11025,
                               delta=0.01)
        self.assertGreater(float(np.abs(speech).max()), 0.1)


@unittest.skipUnless(all(os.path.exists(p) for p in (real.STEEL_SKY, real.SCUMMVM, real.WORDS)),
                     "Beneath a Steel Sky is not installed")
class SteelSkyTest(unittest.TestCase):
    def test_clips_unpack_whole_and_say_their_lines(self):
        with entries_in_a_new_cache(real._steel_sky, "steel-sky") as found:
            # Lines of the first, a middle and the last section: the text tree, each section's first speech file.
            texts_of = {e[1]: e[3] for e in found}
            cases = {"50013": "i don't know it's just a piece of metal", "53400": "yes he stepped into helmut's shoes",
                     "54600": "that's where the medical robot gets its power", "55277": "come on joey"}
            for key, text in cases.items():
                self.assertEqual(texts_of.get(key), text, key)
            # Lines one off still pass the speaking-rate filter; they show as lengths that no longer follow the
            # clips' (a correlation of about 0.1 one off, 0.76 as read).
            seconds = []
            for e in found:
                with wave.open(e[4]) as clip:
                    seconds.append(clip.getnframes() / clip.getframerate())
            self.assertGreater(np.corrcoef(seconds, [len(e[3]) for e in found])[0, 1], 0.6)
            speech = real.audio(found[0])
            self.assertAlmostEqual(len(speech) / real.RATE, seconds[0], delta=0.01)
            self.assertGreater(float(np.abs(speech).max()), 0.1)
        held = [e for e in found if real.held_out(e)]
        self.assertTrue(len(found) // 12 < len(held) < len(found) // 4)
        self.assertFalse({e[3] for e in held} & {e[3] for e in found if not real.held_out(e)})

    def test_a_damaged_archive_is_refused(self):
        with open(os.path.join(real.STEEL_SKY, "sky.dsk"), "rb") as disk:
            packed = real._steel_sky_file(disk, 50013)[22:]
        self.assertEqual(len(real._rnc_unpack(packed)), int.from_bytes(packed[4:8], "big"))
        for at in (18, len(packed) // 2, len(packed) - 3):
            damaged = bytearray(packed)
            damaged[at] ^= 0x24
            with self.assertRaises(ValueError, msg=at):
                real._rnc_unpack(bytes(damaged))


@unittest.skipUnless(all(os.path.exists(script) for _, script in real.ASTERISK_VOICES.values()),
                     "the telephone prompts are not installed")
class TelephonePromptsTest(unittest.TestCase):
    def test_prompts_say_their_script_with_numbers_written_out_and_the_unsayable_left_out(self):
        found = real.entries("asterisk-en") + real.entries("asterisk-ru")
        texts_of = {(e[0], e[1]): e[3] for e in found}
        cases = {("asterisk-en", "conf-adminmenu"): "please press one to mute or unmute yourself two to lock or "
                                                    "unlock the conference three to eject the last user four or six "
                                                    "to decrease or increase the conference volume seven or nine to "
                                                    "decrease or increase your volume or eight to exit",
                 ("asterisk-en", "digits/7"): "seven",
                 ("asterisk-ru", "agent-pass"): "введите пароль и нажмите решетку",
                 ("asterisk-en", "beep"): None,  # a tone
                 ("asterisk-en", "letters/a"): None,  # a letter's name
                 ("asterisk-en", "dictate/both_help"): None,  # "press * to toggle pause"
                 ("asterisk-ru", "conf-usermenu"): None,  # "Нажмите 1": the case of the number is not written
                 ("asterisk-en", "demo-instruct"): None}  # 73 s
        for key, text in cases.items():
            self.assertEqual(texts_of.get(key), text, key)
        held = [e for e in found if real.held_out(e)]
        self.assertTrue(len(found) // 6 < len(held) < len(found) // 3)
        self.assertFalse({e[3] for e in held} & {e[3] for e in found if not real.held_out(e)})
        prompt = next(e for e in found if e[:2] == ("asterisk-ru", "agent-pass"))
        speech = real.audio(prompt)  # G.722: 16 kHz at 64 kbit/s
        self.assertAlmostEqual(len(speech) / real.RATE, os.path.getsize(prompt[4]) / real.G722_BYTES, delta=0.05)
        self.assertGreater(float(np.abs(speech).max()), 0.1)


@unittest.skipUnless(all(os.path.isdir(p) for p in (real.FESTVOX_RU, real.POCKETSPHINX, real.KTUBERLING)),
                     "the recordings of people are not installed")
class EndToEndListTest(unittest.TestCase):
    def test_the_recognition_tests_recordings_of_people_are_held_out_ones_as_the_trainer_lists_them(self):
        listing = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "e2e", "people-held-out.tsv")
        with open(listing, encoding="utf-8") as f:
            committed = f.read()
        self.assertEqual(committed, real.e2e_list(), "write it again with tools/train/real.py --e2e-list")
        sets = ("festvox-ru", "pocketsphinx", "ktuberling")
        held = {(e[2], e[4], e[3]) for name in sets for e in real.testing(name)}
        trained = {e[4] for name in sets for e in real.training(name)}
        lines = [line for line in committed.splitlines() if not line.startswith("#")]
        self.assertGreaterEqual(len(lines), 40)
        for line in lines:
            language, path, text = line.split("\t")
            self.assertIn((language, path, text), held)
            self.assertNotIn(path, trained)


if __name__ == "__main__":
    unittest.main()
