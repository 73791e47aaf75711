"""Reads an exported model back into a training checkpoint, so that training can go on from a model whose
checkpoint is gone.

  import_model.py SOURCE OUT/checkpoint.pt
      SOURCE: a folder of our model folders (models/parlo-tiny-en-ru) or a Hugging Face layout folder.

The export wrote the summed token table (own rows plus the timestamp projection), so the own rows take the
table's rows and the projection starts at zero: the same table. The shared row is the row of any id outside the
trainable set (they are all equal). The text ids the exported model had no row of its own for (their row is the
shared one: the trainable set has grown since) start warm (train.warm_rows). The alignment head is not
exported; it starts afresh (train.py fits it to the encoder first), as does the optimizer. The checkpoint is at
step 0 and loads with train.py's --grow."""
import os
import sys

import torch

import model
import texts

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "platform", "ml"))
import whisper_reference as reference  # noqa: E402


def imported(source, warm=True):
    """(model.Whisper holding the exported weights, the ids that had no row of their own). Unless warm, those ids
    keep the shared row, and the model computes what the exported one did."""
    weights, dims, _ = reference.load(source)
    trainable = texts.trainable_tokens(texts.Tokenizer())
    net = model.Whisper(trainable, d=dims["n_audio_state"], heads=dims["n_audio_head"],
                        encoder_layers=dims["n_audio_layer"], decoder_layers=dims["n_text_layer"])
    table = weights["model.decoder.embed_tokens.weight"]
    state = {}
    for name in net.state_dict():
        if name.startswith("encoder."):
            state[name] = weights["model." + name]
        elif name == "decoder.embed_positions":
            state[name] = weights["model.decoder.embed_positions.weight"]
        elif name == "decoder.rows":
            shared = next(i for i in range(texts.VOCAB) if i not in set(trainable))
            rows = torch.cat([table[torch.tensor(trainable)], table[shared:shared + 1]])
            cold = [i for i, t in enumerate(trainable) if t < texts.EOT and torch.equal(rows[i], rows[-1])]
            if warm:
                import train  # the trainer's, so that a resumed run's new rows start as these do
                trained = sorted(set(i for i, t in enumerate(trainable) if t < texts.EOT) - set(cold))
                rows = train.warm_rows(rows, trainable, cold, trained)
            state[name] = rows
        elif name == "decoder.time_projection":
            state[name] = torch.zeros_like(net.decoder.time_projection)
        elif name.startswith("decoder.layers.") or name.startswith("decoder.layer_norm."):
            state[name] = weights["model." + name]
        else:  # buffers the model derives from the trainable set
            state[name] = net.state_dict()[name]
    net.load_state_dict(state)
    return net, [trainable[i] for i in cold]


def main():
    source, out = sys.argv[1:3]
    import train  # the head's shape and the checkpoint's layout are the trainer's
    net, cold = imported(source)
    print("%d ids without a row of their own start warm" % len(cold))
    head = train.AlignmentHead(net.decoder.trainable.tolist(), net.dims["d"])
    optimizer = train.make_optimizer(list(net.named_parameters()) + list(head.named_parameters()), 0.0)
    os.makedirs(os.path.dirname(os.path.abspath(out)), exist_ok=True)
    train.save(out, net, head, optimizer, 0, train.argparse.Namespace(imported=os.path.abspath(source)))
    print("imported", source, net.dims)


if __name__ == "__main__":
    main()
