"""The Whisper encoder-decoder in PyTorch under the Hugging Face tensor names, with a reduced token table:
only the ids our transcripts can hold have their own embedding row; every other id shares one learned row.
Output logits are tied to the embedding, so the softmax over the full vocabulary is the softmax over the own
rows plus the shared row counted once per id it stands for."""
import math

import torch
import torch.nn as nn
import torch.nn.functional as F

import texts
from attention import attend

TIME_FEATURES = 64


def sinusoids(length, channels):
    increment = math.log(10000) / (channels // 2 - 1)
    inverse = torch.exp(-increment * torch.arange(channels // 2, dtype=torch.float64))
    scaled = torch.arange(length, dtype=torch.float64)[:, None] * inverse[None, :]
    return torch.cat([torch.sin(scaled), torch.cos(scaled)], dim=1).float()


class Attention(nn.Module):
    def __init__(self, d, heads):
        super().__init__()
        self.heads = heads
        self.q_proj, self.k_proj = nn.Linear(d, d), nn.Linear(d, d, bias=False)
        self.v_proj, self.out_proj = nn.Linear(d, d), nn.Linear(d, d)

    def split(self, t):
        b, n, d = t.shape
        return t.view(b, n, self.heads, d // self.heads).transpose(1, 2)

    def keys_values(self, x):
        return self.split(self.k_proj(x)), self.split(self.v_proj(x))

    def forward(self, x, k, v, mask=None):
        q = self.split(self.q_proj(x)) / math.sqrt(x.shape[-1] // self.heads)
        return self.out_proj(attend(q, k, v, mask).transpose(1, 2).reshape(x.shape))


class Block(nn.Module):
    def __init__(self, d, heads, cross):
        super().__init__()
        self.self_attn, self.self_attn_layer_norm = Attention(d, heads), nn.LayerNorm(d)
        if cross:
            self.encoder_attn, self.encoder_attn_layer_norm = Attention(d, heads), nn.LayerNorm(d)
        self.fc1, self.fc2, self.final_layer_norm = nn.Linear(d, 4 * d), nn.Linear(4 * d, d), nn.LayerNorm(d)

    def forward(self, x, mask=None, memory=None, prefix=None, cache=None):
        h = self.self_attn_layer_norm(x)
        k, v = self.self_attn.keys_values(h)
        if cache is not None:
            cache.append((k, v))
        if prefix is not None:
            k, v = torch.cat([prefix[0], k], dim=2), torch.cat([prefix[1], v], dim=2)
        x = x + self.self_attn(h, k, v, mask)
        if memory is not None:
            x = x + self.encoder_attn(self.encoder_attn_layer_norm(x), *memory)
        return x + self.fc2(gelu(self.fc1(self.final_layer_norm(x))))


class _Gelu(torch.autograd.Function):
    """GELU whose backward gets its gradient in the input's layout: with oneDNN on (it runs the bfloat16
    products), Debian's PyTorch returns garbage from the GELU backward when the gradient arrives transposed, as
    it does after the encoder's convolutions."""

    @staticmethod
    def forward(ctx, x):
        ctx.save_for_backward(x)
        return F.gelu(x)

    @staticmethod
    def backward(ctx, grad):
        x, = ctx.saved_tensors
        return torch.ops.aten.gelu_backward(grad.contiguous(), x.contiguous())


def gelu(x):
    return _Gelu.apply(x)


class Encoder(nn.Module):
    def __init__(self, d, heads, layers, mels=80, positions=1500):
        super().__init__()
        self.conv1 = nn.Conv1d(mels, d, 3, padding=1)
        self.conv2 = nn.Conv1d(d, d, 3, stride=2, padding=1)
        self.register_buffer("positions", sinusoids(positions, d), persistent=False)
        self.layers = nn.ModuleList(Block(d, heads, False) for _ in range(layers))
        self.layer_norm = nn.LayerNorm(d)

    def forward(self, mel, first=None):
        """mel [B, mels, 2 T] -> [B, T, d]; first [B] is each crop's first position in the 30 s window."""
        x = gelu(self.conv2(gelu(self.conv1(mel)))).transpose(1, 2)
        index = torch.arange(x.shape[1])[None, :] + (0 if first is None else first[:, None])
        x = x + self.positions[index]
        for layer in self.layers:
            h = layer.self_attn_layer_norm(x)
            x = x + layer.self_attn(h, *layer.self_attn.keys_values(h))
            x = x + layer.fc2(gelu(layer.fc1(layer.final_layer_norm(x))))
        return self.layer_norm(x)


class Decoder(nn.Module):
    def __init__(self, d, heads, layers, trainable, vocab=texts.VOCAB, positions=448):
        super().__init__()
        self.register_buffer("trainable", torch.tensor(trainable, dtype=torch.long))
        index = torch.full((vocab,), len(trainable), dtype=torch.long)
        index[self.trainable] = torch.arange(len(trainable))
        self.register_buffer("index", index)
        self.register_buffer("shared_count", torch.tensor(math.log(vocab - len(trainable))))
        self.rows = nn.Parameter(torch.randn(len(trainable) + 1, d) * 0.02)
        # A timestamp's row is its own row plus a learned projection of smooth features of its time, so that
        # neighbouring times share what is learnt: 1501 rows seen a few dozen times each never learnt on their
        # own. Exported as the plain table.
        steps = torch.tensor([t - texts.TIMESTAMP_BEGIN if t >= texts.TIMESTAMP_BEGIN else -1 for t in trainable]
                             + [-1], dtype=torch.float64)
        frequencies = 2 * math.pi / torch.logspace(math.log10(4), math.log10(3000), TIME_FEATURES // 2,
                                                   dtype=torch.float64)
        angles = steps.clamp(min=0)[:, None] * frequencies[None, :]
        features = torch.cat([angles.sin(), angles.cos()], dim=1) * (steps >= 0)[:, None]
        self.register_buffer("time_features", features.float(), persistent=False)
        self.time_projection = nn.Parameter(torch.zeros(TIME_FEATURES, d))
        self.embed_positions = nn.Parameter(torch.randn(positions, d) * 0.01)
        self.layers = nn.ModuleList(Block(d, heads, True) for _ in range(layers))
        self.layer_norm = nn.LayerNorm(d)

    def forward(self, tokens, memory, first=0, prefix=None, cache=None, rows=None):
        """Log-probabilities over the own rows plus the shared row [B, T, R + 1] for tokens [B, T] at
        positions first.. ; memory [B or 1, W, d], or per layer its cross-attention keys and values (cross: a
        greedy decode computes them once, as it does the table, rows); prefix: per layer the keys and values of
        the earlier positions."""
        count = tokens.shape[1]
        rows = self.table() if rows is None else rows
        x = rows[self.index[tokens]] + self.embed_positions[first:first + count]
        total = first + count if prefix is not None else count
        mask = torch.full((count, total), float("-inf")).triu(total - count + 1)
        for i, layer in enumerate(self.layers):
            cross = memory[i] if isinstance(memory, list) else layer.encoder_attn.keys_values(memory)
            x = layer(x, mask, cross, None if prefix is None else prefix[i], cache)
        logits = (self.layer_norm(x) @ rows.T).float()
        logits = torch.cat([logits[..., :-1], logits[..., -1:] + self.shared_count], dim=-1)
        return logits.log_softmax(dim=-1)

    def cross(self, memory):
        """Each layer's cross-attention keys and values of memory."""
        return [layer.encoder_attn.keys_values(memory) for layer in self.layers]

    def table(self):
        """The own rows and the shared one [R + 1, d]."""
        return self.rows + self.time_features @ self.time_projection

    def full_embedding(self):
        rows = self.table().detach()
        table = rows[-1:].repeat(self.index.shape[0], 1)
        table[self.trainable] = rows[:-1]
        return table


class Whisper(nn.Module):
    def __init__(self, trainable, d=384, heads=6, encoder_layers=2, decoder_layers=2):
        super().__init__()
        self.dims = dict(d=d, heads=heads, encoder_layers=encoder_layers, decoder_layers=decoder_layers)
        self.encoder = Encoder(d, heads, encoder_layers)
        self.decoder = Decoder(d, heads, decoder_layers, trainable)

    def hf_state(self):
        """Tensors under the checkpoint names (float32)."""
        state = {}
        for name, tensor in self.encoder.state_dict().items():
            state["model.encoder." + name] = tensor
        state["model.encoder.embed_positions.weight"] = self.encoder.positions
        for name, tensor in self.decoder.state_dict().items():
            if name in ("trainable", "index", "shared_count", "rows", "time_projection"):
                continue
            key = "model.decoder." + name + (".weight" if name == "embed_positions" else "")
            state[key] = tensor
        state["model.decoder.embed_tokens.weight"] = self.decoder.full_embedding()
        return {k: v.detach().float().contiguous() for k, v in state.items()}
