"""Writes a training checkpoint as a Hugging Face layout folder (config.json, generation_config.json,
model.safetensors in float16) for the checkpoint converter.

  export.py CHECKPOINT.pt OUT"""
import json
import os
import sys

import numpy as np
import torch

import model
import texts

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "platform", "ml"))
from whisper_reference import write_safetensors  # noqa: E402

LANGUAGE_CODES = ("en zh de es ru ko fr ja pt tr pl ca nl ar sv it id hi fi vi he uk el ms cs ro da hu ta no th "
                  "ur hr bg lt la mi ml cy sk te fa lv bn sr az sl kn et mk br eu is hy ne mn bs kk sq sw gl mr "
                  "pa si km sn yo so af oc ka be tg sd gu am yi lo uz fo ht ps tk nn mt sa lb my bo tl mg as tt "
                  "haw ln ha ba jw su").split()


def load(path):
    state = torch.load(path, map_location="cpu")
    dims = state["dims"]
    # The checkpoint's own set of ids with rows: the set grows as the real recordings do (corpus.py).
    net = model.Whisper(state["model"]["decoder.trainable"].tolist(), d=dims["d"], heads=dims["heads"],
                        encoder_layers=dims["encoder_layers"], decoder_layers=dims["decoder_layers"])
    # Checkpoints from before the timestamp projection existed hold the plain rows.
    weights = dict(state["model"])
    weights.setdefault("decoder.time_projection", torch.zeros_like(net.decoder.time_projection))
    net.load_state_dict(weights)
    return net, state["step"]


def export(net, out):
    os.makedirs(out, exist_ok=True)
    dims = net.dims
    write_safetensors(os.path.join(out, "model.safetensors"),
                      {name: t.numpy().astype(np.float16) for name, t in net.hf_state().items()})
    config = {"model_type": "whisper", "num_mel_bins": 80, "d_model": dims["d"],
              "encoder_layers": dims["encoder_layers"], "encoder_attention_heads": dims["heads"],
              "decoder_layers": dims["decoder_layers"], "decoder_attention_heads": dims["heads"],
              "vocab_size": texts.VOCAB, "max_source_positions": 1500, "max_target_positions": 448,
              "decoder_start_token_id": texts.SOT, "torch_dtype": "float16"}
    # Words are timed by every cross-attention head: in a decoder of two layers the upper layer's alone gave a
    # short word no length after a long run, and the engine dropped its segment.
    generation = {"alignment_heads": [[l, h] for l in range(dims["decoder_layers"]) for h in range(dims["heads"])],
                  "decoder_start_token_id": texts.SOT, "is_multilingual": True,
                  "no_timestamps_token_id": texts.NO_TIMESTAMPS,
                  "lang_to_id": {"<|%s|>" % c: texts.LANGUAGE["en"] + i for i, c in enumerate(LANGUAGE_CODES)},
                  "task_to_id": {"translate": texts.TRANSLATE, "transcribe": texts.TRANSCRIBE}}
    for name, content in (("config.json", config), ("generation_config.json", generation)):
        with open(os.path.join(out, name), "w") as f:
            json.dump(content, f, indent=1)


if __name__ == "__main__":
    net, step = load(sys.argv[1])
    export(net, sys.argv[2])
    print("exported step", step)
