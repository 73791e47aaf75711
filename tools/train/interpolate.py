"""Weights between two checkpoints of one network: START + share * (TRAINED - START).

A stretch on people's recordings moves the network away from what it heard well before (espeak-ng's phrases, the
long recording); a point on the line between the checkpoint it started from and the one it reached keeps much of
both. Both checkpoints must have the same depths and the same ids with rows (a run and the checkpoint it was
grown from at the same depths, or two checkpoints of one run).

    /usr/bin/python3 tools/train/interpolate.py START.pt TRAINED.pt 0.7 OUT.pt
"""
import argparse

import torch


def interpolate(start, trained, share):
    """The trained checkpoint with each floating-point weight moved back towards the start's."""
    if start["dims"] != trained["dims"]:
        raise SystemExit("the checkpoints differ in depth or width: %s, %s" % (start["dims"], trained["dims"]))
    weights = {}
    for part in ("model", "head"):
        a, b = start[part], trained[part]
        if set(a) != set(b):
            raise SystemExit("the checkpoints hold different weights in %s: %s"
                             % (part, sorted(set(a) ^ set(b))[:5]))
        mixed = {}
        for name, value in b.items():
            if a[name].shape != value.shape:
                raise SystemExit("%s differs in shape: %s, %s" % (name, tuple(a[name].shape), tuple(value.shape)))
            if value.is_floating_point():
                mixed[name] = a[name] + share * (value - a[name])
            elif not torch.equal(a[name], value):
                raise SystemExit("%s differs between the checkpoints (ids with rows?)" % name)
            else:
                mixed[name] = value
        weights[part] = mixed
    # No optimizer state: the result is for export, or for a fresh run's --grow.
    return {"model": weights["model"], "head": weights["head"], "optimizer": None, "step": trained["step"],
            "args": trained["args"], "dims": trained["dims"]}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("start")
    parser.add_argument("trained")
    parser.add_argument("share", type=float, help="0 gives the start, 1 the trained checkpoint")
    parser.add_argument("out")
    args = parser.parse_args()
    result = interpolate(torch.load(args.start, map_location="cpu"), torch.load(args.trained, map_location="cpu"),
                         args.share)
    torch.save(result, args.out)


if __name__ == "__main__":
    main()
