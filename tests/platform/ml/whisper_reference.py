"""Independent PyTorch reference for the runtime's Whisper networks, written from the published Whisper
architecture (audio encoder, text decoder) rather than from the runtime's code.

  whisper_reference.py outputs SOURCE OUT.safetensors PROMPT STEPS PREFILL
      SOURCE is a folder of our models (AudioEncoder.mlmodelc, TextDecoder.mlmodelc) or a checkpoint folder
      in Hugging Face layout (config.json, model.safetensors). PROMPT is the comma-separated prompt token
      ids, STEPS the number of decoder positions to run greedily, PREFILL a comma-separated list of
      task:language pairs whose cache prefill (start of transcript, language, task against silence) is
      written; task 0 is the prompt's third token (transcribe), task 1 the token before it (translate). Writes:
        encoder_output [d, W/5]  every 5th frame, for the input features of input_features()
        tokens [STEPS] int32     the token fed at each position (the prompt, then greedy choices)
        logits [STEPS, V/16]     every 16th logit at each position
        top_logits [STEPS, 2]    the largest and second largest logit at each position
        alignment [STEPS, W/5]   mean cross-attention weights of the alignment heads, every 5th frame
        prefill_keys, prefill_values [pairs, n_layer * d, 3]
  whisper_reference.py checkpoint OUT SEED DTYPE N_MELS VOCAB
      A small checkpoint with random weights (torch.manual_seed(SEED)) in Hugging Face layout, its
      tensors as DTYPE (F32 or F16), alignment heads and language tokens in generation_config.json.
"""
import json
import math
import os
import struct
import sys

import numpy as np
import torch
import torch.nn.functional as F

DTYPES = {"F16": np.float16, "F32": np.float32, "I32": np.int32}


def read_safetensors(path):
    with open(path, "rb") as f:
        data = f.read()
    length = struct.unpack("<Q", data[:8])[0]
    header = json.loads(data[8:8 + length])
    tensors = {}
    for name, info in header.items():
        if name == "__metadata__":
            continue
        begin, end = info["data_offsets"]
        array = np.frombuffer(data[8 + length + begin:8 + length + end], dtype=DTYPES[info["dtype"]])
        array = array.reshape(info["shape"])
        tensors[name] = torch.from_numpy(array.astype(np.float32 if info["dtype"] != "I32" else np.int32))
    return tensors


def write_safetensors(path, arrays):
    names = sorted(arrays, key=lambda n: -arrays[n].dtype.itemsize)  # keeps every tensor aligned
    header, blobs, offset = {}, [], 0
    for name in names:
        array = np.ascontiguousarray(arrays[name])
        kind = {v: k for k, v in DTYPES.items()}[array.dtype.type]
        raw = array.tobytes()
        header[name] = {"dtype": kind, "shape": list(array.shape), "data_offsets": [offset, offset + len(raw)]}
        blobs.append(raw)
        offset += len(raw)
    text = json.dumps(header).encode()
    text += b" " * ((8 - len(text) % 8) % 8)
    # Written aside and renamed, so that an interrupted export never leaves a truncated file under the name.
    with open(path + ".tmp", "wb") as f:
        f.write(struct.pack("<Q", len(text)) + text + b"".join(blobs))
    os.replace(path + ".tmp", path)


def load(source):
    """Weights and dimensions from our model folders or from a checkpoint."""
    if os.path.exists(os.path.join(source, "config.json")):
        config = json.load(open(os.path.join(source, "config.json")))
        weights = read_safetensors(os.path.join(source, "model.safetensors"))
        dims = dict(n_mels=config["num_mel_bins"], n_audio_ctx=config["max_source_positions"],
                    n_audio_state=config["d_model"], n_audio_head=config["encoder_attention_heads"],
                    n_audio_layer=config["encoder_layers"], n_vocab=config["vocab_size"],
                    n_text_ctx=config["max_target_positions"], n_text_state=config["d_model"],
                    n_text_head=config["decoder_attention_heads"], n_text_layer=config["decoder_layers"])
        generation = json.load(open(os.path.join(source, "generation_config.json")))
        heads = generation["alignment_heads"]
    else:
        weights, dims, heads = {}, {}, None
        for name in ("AudioEncoder", "TextDecoder"):
            folder = os.path.join(source, name + ".mlmodelc")
            weights.update(read_safetensors(os.path.join(folder, "weights.safetensors")))
            description = json.load(open(os.path.join(folder, "model.json")))
            dims.update(description["dimensions"])
            heads = description.get("alignment_heads", heads)
    if heads is None:  # every head of the upper half of the decoder layers
        heads = [[l, h] for l in range(dims["n_text_layer"] // 2, dims["n_text_layer"])
                 for h in range(dims["n_text_head"])]
    return weights, dims, heads


def sinusoids(length, channels):
    increment = math.log(10000) / (channels // 2 - 1)
    inverse = torch.exp(-increment * torch.arange(channels // 2, dtype=torch.float64))
    scaled = torch.arange(length, dtype=torch.float64)[:, None] * inverse[None, :]
    return torch.cat([torch.sin(scaled), torch.cos(scaled)], dim=1).float()


def norm(w, prefix, x):
    return F.layer_norm(x, (x.shape[-1],), w[prefix + ".weight"], w[prefix + ".bias"], eps=1e-5)


def linear(w, prefix, x, bias=True):
    return F.linear(x, w[prefix + ".weight"], w[prefix + ".bias"] if bias else None)


def attend(q, k, v, heads, mask=None):
    """Multi-head scaled dot-product attention; q [Tq, d], k and v [Tk, d]. Also returns the weights."""
    d = q.shape[1]
    split = lambda t: t.reshape(t.shape[0], heads, d // heads).transpose(0, 1)
    scores = split(q) @ split(k).transpose(1, 2) / math.sqrt(d // heads)
    if mask is not None:
        scores = scores + mask
    weights = scores.softmax(dim=-1)
    return (weights @ split(v)).transpose(0, 1).reshape(q.shape[0], d), weights


def block(w, prefix, x, heads, mask=None, memory=None, cache=None):
    h = norm(w, prefix + ".self_attn_layer_norm", x)
    k, v = linear(w, prefix + ".self_attn.k_proj", h, bias=False), linear(w, prefix + ".self_attn.v_proj", h)
    if cache is not None:
        cache.append((k, v))
    a, _ = attend(linear(w, prefix + ".self_attn.q_proj", h), k, v, heads, mask)
    x = x + linear(w, prefix + ".self_attn.out_proj", a)
    cross = None
    if memory is not None:
        h = norm(w, prefix + ".encoder_attn_layer_norm", x)
        a, cross = attend(linear(w, prefix + ".encoder_attn.q_proj", h),
                          linear(w, prefix + ".encoder_attn.k_proj", memory, bias=False),
                          linear(w, prefix + ".encoder_attn.v_proj", memory), heads)
        x = x + linear(w, prefix + ".encoder_attn.out_proj", a)
    h = norm(w, prefix + ".final_layer_norm", x)
    return x + linear(w, prefix + ".fc2", F.gelu(linear(w, prefix + ".fc1", h))), cross


def encode(w, dims, mel):
    """mel [n_mels, 2 n_audio_ctx] -> encoder output [n_audio_ctx, d]."""
    x = F.gelu(F.conv1d(mel[None], w["model.encoder.conv1.weight"], w["model.encoder.conv1.bias"], padding=1))
    x = F.gelu(F.conv1d(x, w["model.encoder.conv2.weight"], w["model.encoder.conv2.bias"], stride=2, padding=1))
    x = x[0].T + sinusoids(dims["n_audio_ctx"], dims["n_audio_state"])
    for layer in range(dims["n_audio_layer"]):
        x, _ = block(w, "model.encoder.layers.%d" % layer, x, dims["n_audio_head"])
    return norm(w, "model.encoder.layer_norm", x)


def decode(w, dims, tokens, memory):
    """Logits [T, V], cross-attention weights per layer [heads, T, W] and self-attention keys and values."""
    count = len(tokens)
    x = w["model.decoder.embed_tokens.weight"][tokens] + w["model.decoder.embed_positions.weight"][:count]
    causal = torch.full((count, count), float("-inf")).triu(1)
    crosses, cache = [], []
    for layer in range(dims["n_text_layer"]):
        x, cross = block(w, "model.decoder.layers.%d" % layer, x, dims["n_text_head"], causal, memory, cache)
        crosses.append(cross)
    x = norm(w, "model.decoder.layer_norm", x)
    return x @ w["model.decoder.embed_tokens.weight"].T, crosses, cache


def input_features(n_mels, frames):
    """Test features exact in half precision: multiples of 1/16 in [-1.125, 1.125]."""
    m = np.arange(n_mels)[:, None]
    t = np.arange(frames)[None, :]
    return torch.from_numpy((((m * 31 + t * 17 + (t // 7) * (m % 5)) % 37 - 18) / 16.0).astype(np.float32))


def half(tensor):
    return tensor.half().float()


def outputs(source, out, prompt, steps, prefill):
    torch.set_grad_enabled(False)
    w, dims, heads = load(source)
    mel = input_features(dims["n_mels"], 2 * dims["n_audio_ctx"])
    encoded = encode(w, dims, mel)
    memory = half(encoded)  # the decoder sees the encoder output as the engine hands it on
    tokens = list(prompt)[:steps]
    while len(tokens) < steps:  # greedy: causal attention leaves earlier positions' logits as they were
        logits, _, _ = decode(w, dims, tokens, memory)
        tokens.append(int(logits[-1].argmax()))
    logits, crosses, _ = decode(w, dims, tokens, memory)
    alignment = torch.stack([crosses[l][h] for l, h in heads]).mean(dim=0)

    silence = half(encode(w, dims, torch.full((dims["n_mels"], 2 * dims["n_audio_ctx"]), -1.5)))
    keys, values = [], []
    for task, language in prefill:
        task_token = prompt[2] if task == 0 else prompt[2] - 1  # translate comes just before transcribe
        _, _, cache = decode(w, dims, [prompt[0], language, task_token], silence)
        keys.append(torch.cat([k.T for k, _ in cache]))
        values.append(torch.cat([v.T for _, v in cache]))

    top = logits.topk(2, dim=1).values
    write_safetensors(out, {
        "encoder_output": encoded.T[:, ::5].numpy(),
        "tokens": np.array(tokens, dtype=np.int32),
        "logits": logits[:, ::16].numpy(),
        "top_logits": top.numpy(),
        "alignment": alignment[:, ::5].numpy(),
        "prefill_keys": torch.stack(keys).numpy(),
        "prefill_values": torch.stack(values).numpy(),
    })


def checkpoint(out, seed, dtype, n_mels, vocab):
    """A small random model in Hugging Face layout: d 64, 4 heads, 2 encoder and 3 decoder layers."""
    torch.manual_seed(seed)
    d, heads, layers = 64, 4, {"encoder": 2, "decoder": 3}
    w = {}

    def add(name, *shape, scale=None, mean=0.0):
        scale = scale if scale is not None else (1.0 / math.sqrt(shape[-1]) if len(shape) > 1 else 0.1)
        w[name] = mean + scale * torch.randn(*shape)

    def add_block(prefix, cross):
        attentions = ["self_attn"] + (["encoder_attn"] if cross else [])
        for attention in attentions:
            for proj in ("q_proj", "k_proj", "v_proj", "out_proj"):
                add("%s.%s.%s.weight" % (prefix, attention, proj), d, d)
                if proj != "k_proj":
                    add("%s.%s.%s.bias" % (prefix, attention, proj), d)
            for part, mean in (("weight", 1.0), ("bias", 0.0)):
                add("%s.%s_layer_norm.%s" % (prefix, attention, part), d, mean=mean)
        for part, mean in (("weight", 1.0), ("bias", 0.0)):
            add("%s.final_layer_norm.%s" % (prefix, part), d, mean=mean)
        add(prefix + ".fc1.weight", 4 * d, d), add(prefix + ".fc1.bias", 4 * d)
        add(prefix + ".fc2.weight", d, 4 * d), add(prefix + ".fc2.bias", d)

    add("model.encoder.conv1.weight", d, n_mels, 3, scale=1 / math.sqrt(3 * n_mels))
    add("model.encoder.conv1.bias", d)
    add("model.encoder.conv2.weight", d, d, 3, scale=1 / math.sqrt(3 * d))
    add("model.encoder.conv2.bias", d)
    w["model.encoder.embed_positions.weight"] = sinusoids(1500, d)
    add("model.decoder.embed_tokens.weight", vocab, d, scale=2 / math.sqrt(d))
    add("model.decoder.embed_positions.weight", 448, d, scale=1 / math.sqrt(d))
    for part in ("encoder", "decoder"):
        for layer in range(layers[part]):
            add_block("model.%s.layers.%d" % (part, layer), part == "decoder")
        add("model.%s.layer_norm.weight" % part, d, mean=1.0), add("model.%s.layer_norm.bias" % part, d)

    os.makedirs(out, exist_ok=True)
    kind = DTYPES[dtype]
    write_safetensors(os.path.join(out, "model.safetensors"), {n: t.numpy().astype(kind) for n, t in w.items()})
    languages = 100 if vocab == 51866 else 99
    codes = ["l%02d" % i for i in range(languages)]
    json.dump({"model_type": "whisper", "num_mel_bins": n_mels, "d_model": d, "encoder_layers": layers["encoder"],
               "encoder_attention_heads": heads, "decoder_layers": layers["decoder"],
               "decoder_attention_heads": heads, "vocab_size": vocab, "max_source_positions": 1500,
               "max_target_positions": 448, "decoder_start_token_id": 50258, "torch_dtype":
               "float16" if dtype == "F16" else "float32"}, open(os.path.join(out, "config.json"), "w"), indent=1)
    json.dump({"alignment_heads": [[1, 0], [2, 3], [2, 1]], "decoder_start_token_id": 50258,
               "is_multilingual": True, "no_timestamps_token_id": 50363 + (languages - 99),
               "lang_to_id": {"<|%s|>" % c: 50259 + i for i, c in enumerate(codes)},
               "task_to_id": {"translate": 50258 + languages + 1, "transcribe": 50258 + languages + 2}},
              open(os.path.join(out, "generation_config.json"), "w"), indent=1)


def main(argv):
    if len(argv) == 7 and argv[1] == "outputs":
        pairs = [tuple(int(v) for v in pair.split(":")) for pair in argv[6].split(",")]
        outputs(argv[2], argv[3], [int(t) for t in argv[4].split(",")], int(argv[5]), pairs)
    elif len(argv) == 7 and argv[1] == "checkpoint":
        checkpoint(argv[2], int(argv[3]), argv[4], int(argv[5]), int(argv[6]))
    else:
        raise SystemExit(__doc__)


if __name__ == "__main__":
    main(sys.argv)
