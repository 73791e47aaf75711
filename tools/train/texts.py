"""Training and test texts: numbers 0..9999 as words, short sentences from the word lists, and their token ids
under the multilingual Whisper vocabulary (byte-level BPE over the rank file in the shared data)."""
import base64
import hashlib
import os
import random

import regex

HERE = os.path.dirname(os.path.abspath(__file__))
SHARED = os.environ.get("PARLO_SHARED_DATA", os.path.join(HERE, "..", "..", "..", "shared", "data"))
RANKS = os.path.join(SHARED, "whisper-assets", "multilingual.tiktoken")

EOT, SOT = 50257, 50258
LANGUAGE = {"en": 50259, "ru": 50263}
TRANSLATE, TRANSCRIBE, NO_CAPTIONS, NO_TIMESTAMPS, TIMESTAMP_BEGIN = 50358, 50359, 50362, 50363, 50364
VOCAB = 51865

EN_UNITS = "zero one two three four five six seven eight nine".split()
EN_TEENS = "ten eleven twelve thirteen fourteen fifteen sixteen seventeen eighteen nineteen".split()
EN_TENS = "_ _ twenty thirty forty fifty sixty seventy eighty ninety".split()
RU_UNITS = "ноль один два три четыре пять шесть семь восемь девять".split()
RU_TEENS = ("десять одиннадцать двенадцать тринадцать четырнадцать пятнадцать шестнадцать семнадцать "
            "восемнадцать девятнадцать").split()
RU_TENS = "_ _ двадцать тридцать сорок пятьдесят шестьдесят семьдесят восемьдесят девяносто".split()
RU_HUNDREDS = "_ сто двести триста четыреста пятьсот шестьсот семьсот восемьсот девятьсот".split()


def _below_hundred(n, units, teens, tens):
    if n < 10:
        return [units[n]]
    if n < 20:
        return [teens[n - 10]]
    return [tens[n // 10]] + ([units[n % 10]] if n % 10 else [])


def number_words(n, language):
    """0 <= n <= 9999 written out: 247 -> "two hundred forty seven" / "двести сорок семь"."""
    if n == 0:
        return EN_UNITS[0] if language == "en" else RU_UNITS[0]
    thousands, hundreds, rest = n // 1000, n // 100 % 10, n % 100
    words = []
    if language == "en":
        if thousands:
            words += [EN_UNITS[thousands], "thousand"]
        if hundreds:
            words += [EN_UNITS[hundreds], "hundred"]
        if rest:
            words += _below_hundred(rest, EN_UNITS, EN_TEENS, EN_TENS)
    else:
        if thousands == 1:
            words += ["тысяча"]
        elif thousands:
            feminine = {2: "две"}.get(thousands, RU_UNITS[thousands])
            words += [feminine, "тысячи" if thousands < 5 else "тысяч"]
        if hundreds:
            words += [RU_HUNDREDS[hundreds]]
        if rest:
            words += _below_hundred(rest, RU_UNITS, RU_TEENS, RU_TENS)
    return " ".join(words)


def held_out_number(n):
    """About one number in eight is kept for testing only."""
    return hashlib.sha1(b"n%d" % n).digest()[0] < 32


def word_list(language):
    with open(os.path.join(HERE, "words_%s.txt" % language), encoding="utf-8") as f:
        return sorted({line.strip() for line in f if line.strip()})


def number_phrase(rng, language, test):
    while True:
        n = rng.choice((rng.randrange(10), rng.randrange(100), rng.randrange(1000), rng.randrange(10000),
                        rng.randrange(10000)))
        if held_out_number(n) == test:
            return number_words(n, language)


def sentence(rng, language, words):
    return " ".join(rng.choice(words) for _ in range(rng.randint(3, 7)))


def random_phrase(rng, language, words, test=False):
    """A number phrase or a sentence, about half each."""
    if rng.random() < 0.5:
        return number_phrase(rng, language, test)
    return sentence(rng, language, words)


class Tokenizer:
    """Byte-level BPE with the GPT-2 split pattern; ids are the rank file's ranks."""
    PATTERN = regex.compile(r"""'s|'t|'re|'ve|'m|'ll|'d| ?\p{L}+| ?\p{N}+| ?[^\s\p{L}\p{N}]+|\s+(?!\S)|\s+""")

    def __init__(self, path=RANKS):
        self.ranks = {}
        with open(path, "rb") as lines:
            for line in lines:
                if line.strip():
                    token, rank = line.split()
                    self.ranks[base64.b64decode(token)] = int(rank)
        self.cache = {}

    def _merge(self, piece):
        parts = [bytes([b]) for b in piece]
        while len(parts) > 1:
            best = min(((self.ranks.get(parts[i] + parts[i + 1]), i) for i in range(len(parts) - 1)
                        if parts[i] + parts[i + 1] in self.ranks), default=None)
            if best is None:
                break
            i = best[1]
            parts[i:i + 2] = [parts[i] + parts[i + 1]]
        return [self.ranks[part] for part in parts]

    def encode(self, text):
        ids = []
        for match in self.PATTERN.finditer(text):
            piece = match.group()
            if piece not in self.cache:
                self.cache[piece] = self._merge(piece.encode("utf-8"))
            ids.extend(self.cache[piece])
        return ids


def trainable_tokens(tokenizer):
    """Every id a transcript of ours can hold: the words' tokens, the special and timestamp tokens."""
    ids = set(range(EOT, VOCAB))
    vocabulary = set()
    for language in ("en", "ru"):
        vocabulary.update(word_list(language))
        for n in range(10000):
            vocabulary.update(number_words(n, language).split())
    for word in vocabulary:
        ids.update(tokenizer.encode(" " + word))
    return sorted(ids)


if __name__ == "__main__":
    rng = random.Random(1)
    tok = Tokenizer()
    for n in (0, 7, 13, 40, 101, 247, 1000, 1001, 2000, 2345, 5000, 9999):
        print(n, number_words(n, "en"), "|", number_words(n, "ru"))
    print(len(trainable_tokens(tok)), sum(held_out_number(n) for n in range(10000)))
    for language in ("en", "ru"):
        text = " " + random_phrase(rng, language, word_list(language))
        print(text, tok.encode(text))
