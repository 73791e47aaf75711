#!/usr/bin/python3
"""Reference byte-level BPE encoder for the tokenizer tests.

Usage: bpe_reference.py RANKS < texts.json > ids.json
RANKS is a rank file (one "base64-token rank" per line). The input is a JSON list of texts, the
output a JSON list with the ids of each text: the text is split with the GPT-2 pattern, and the
bytes of each piece are merged lowest rank first until no adjacent pair joins into a ranked token.
"""
import base64
import json
import sys

import regex

PATTERN = regex.compile(r"""'s|'t|'re|'ve|'m|'ll|'d| ?\p{L}+| ?\p{N}+| ?[^\s\p{L}\p{N}]+|\s+(?!\S)|\s+""")


def load_ranks(path):
    ranks = {}
    with open(path, "rb") as lines:
        for line in lines:
            if line.strip():
                token, rank = line.split()
                ranks[base64.b64decode(token)] = int(rank)
    return ranks


def merge(piece, ranks):
    parts = [bytes([b]) for b in piece]
    while len(parts) > 1:
        best = None
        for i in range(len(parts) - 1):
            rank = ranks.get(parts[i] + parts[i + 1])
            if rank is not None and (best is None or rank < best[0]):
                best = (rank, i)
        if best is None:
            break
        i = best[1]
        parts[i:i + 2] = [parts[i] + parts[i + 1]]
    return [ranks[part] for part in parts]


def encode(text, ranks):
    ids = []
    for match in PATTERN.finditer(text):
        ids.extend(merge(match.group().encode("utf-8"), ranks))
    return ids


def main():
    ranks = load_ranks(sys.argv[1])
    texts = json.load(sys.stdin)
    json.dump([encode(text, ranks) for text in texts], sys.stdout)


if __name__ == "__main__":
    main()
