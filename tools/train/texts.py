"""Training and test texts: numbers 0..9999 as words in several wordings, sequences of words from the word
lists, and their token ids under the multilingual Whisper vocabulary (byte-level BPE over the rank file in the
shared data)."""
import base64
import hashlib
import os
import random

import regex

HERE = os.path.dirname(os.path.abspath(__file__))
SHARED = os.environ.get("PARLO_SHARED_DATA", os.path.join(HERE, "..", "..", "..", "shared", "data"))
RANKS = os.path.join(SHARED, "whisper-assets", "multilingual.tiktoken")
CORPUS_TOKENS = os.path.join(HERE, "corpus_tokens.txt")  # written by corpus.py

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


def number_words(n, language, wording="plain"):
    """0 <= n <= 9999 written out: 247 -> "two hundred forty seven" / "двести сорок семь". Other wordings, where
    they differ: "and" (two hundred and forty seven, one thousand and five), "a" (a hundred and six, a thousand
    and twenty), "year" (nineteen eighty four) in English; "one" (одна тысяча двести) in Russian."""
    if n == 0:
        return EN_UNITS[0] if language == "en" else RU_UNITS[0]
    thousands, hundreds, rest = n // 1000, n // 100 % 10, n % 100
    words = []
    if language == "en":
        if wording == "year" and 1100 <= n and n % 100 >= 10:
            return " ".join(_below_hundred(n // 100, EN_UNITS, EN_TEENS, EN_TENS) +
                            _below_hundred(rest, EN_UNITS, EN_TEENS, EN_TENS))
        if thousands:
            words += ["a" if wording == "a" and thousands == 1 else EN_UNITS[thousands], "thousand"]
        if hundreds:
            words += ["a" if wording == "a" and hundreds == 1 and not thousands else EN_UNITS[hundreds], "hundred"]
        if rest:
            words += (["and"] if wording in ("and", "a") and words else []) + \
                _below_hundred(rest, EN_UNITS, EN_TEENS, EN_TENS)
    else:
        if thousands == 1:
            words += ["одна", "тысяча"] if wording == "one" else ["тысяча"]
        elif thousands:
            feminine = {2: "две"}.get(thousands, RU_UNITS[thousands])
            words += [feminine, "тысячи" if thousands < 5 else "тысяч"]
        if hundreds:
            words += [RU_HUNDREDS[hundreds]]
        if rest:
            words += _below_hundred(rest, RU_UNITS, RU_TEENS, RU_TENS)
    return " ".join(words)


WORDINGS = {"en": ("and", "a", "year"), "ru": ("one",)}  # besides "plain"


def held_out_number(n):
    """About one number in eight is kept for testing only."""
    return hashlib.sha1(b"n%d" % n).digest()[0] < 32


def held_out_words(text):
    """About one word sequence in eight is kept for testing only (few would ever repeat anyway)."""
    return hashlib.sha1(b"w" + text.encode("utf-8")).digest()[0] < 32


def word_list(language):
    with open(os.path.join(HERE, "words_%s.txt" % language), encoding="utf-8") as f:
        return sorted({line.strip() for line in f if line.strip()})


def number_phrase(rng, language, test, wording="plain"):
    while True:
        n = rng.choice((rng.randrange(10), rng.randrange(100), rng.randrange(1000), rng.randrange(10000),
                        rng.randrange(10000)))
        if held_out_number(n) == test:
            return number_words(n, language, wording)


def other_wording(rng, language, test):
    """A number in a wording other than the plain one, where that differs from the plain one."""
    while True:
        wording = rng.choice(WORDINGS[language])
        n = rng.choice((rng.randrange(100, 1000), rng.randrange(1000, 10000), rng.randrange(1000, 2000)))
        text = number_words(n, language, wording)
        if held_out_number(n) == test and text != number_words(n, language):
            return text


def sentence(rng, language, words):
    return " ".join(rng.choice(words) for _ in range(rng.randint(3, 7)))


def word_sequence(rng, words, shortest, longest, test=False):
    while True:
        text = " ".join(rng.choice(words) for _ in range(rng.randint(shortest, longest)))
        if held_out_words(text) == test:
            return text


def random_phrase(rng, language, words, test=False):
    """A number phrase or a sentence, about half each."""
    if rng.random() < 0.5:
        return number_phrase(rng, language, test)
    return sentence(rng, language, words)


def training_phrase(rng, language, words):
    """Numbers in every wording, sentences of three to seven words, single words and word sequences of one to
    seven words (push-to-talk takes are often a word or two): none of the held-out numbers or word sequences."""
    kind = rng.random()
    if kind < 0.3:
        return number_phrase(rng, language, False)
    if kind < 0.45:
        return other_wording(rng, language, False)
    if kind < 0.65:
        return word_sequence(rng, words, 3, 7)
    if kind < 0.8:
        return word_sequence(rng, words, 1, 1)
    return word_sequence(rng, words, 1, 7)


def unlike_training_phrase(rng, language, words):
    """A held-out number in a wording other than the plain one, or a held-out sequence of three to five words."""
    if rng.random() < 0.5:
        return other_wording(rng, language, True)
    return word_sequence(rng, words, 3, 5, test=True)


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
    """Every id a transcript of ours can hold: the words' tokens, the written sentences' and the real
    recordings' (CORPUS_TOKENS), the special and timestamp tokens."""
    ids = set(range(EOT, VOCAB))
    if os.path.exists(CORPUS_TOKENS):
        with open(CORPUS_TOKENS, encoding="utf-8") as f:
            ids.update(int(line) for line in f if line.strip())
    vocabulary = set()
    for language in ("en", "ru"):
        vocabulary.update(word_list(language))
        for n in range(10000):
            for wording in ("plain",) + WORDINGS[language]:
                vocabulary.update(number_words(n, language, wording).split())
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
