"""Written sentences to synthesise, Russian and English, from the fortune cookies Debian packages (fortunes-ru,
fortunes): cut into sentences, cleaned as our transcripts are, and kept when they hold 2 to 16 words of the
language's own letters only (numbers written in digits would be read out in ways the text does not say).

  corpus.py [--show LANGUAGE N]   counts the sentences, or prints some
  corpus.py --write-tokens        writes texts.CORPUS_TOKENS: the token ids of these sentences and of the real
                                  recordings' training transcripts, which the model gets rows of its own for"""
import argparse
import glob
import hashlib
import os
import re

import real
import texts

FORTUNES = {"ru": "/usr/share/games/fortunes/ru", "en": "/usr/share/games/fortunes"}
LETTERS = {"ru": re.compile(r"^[а-яё' -]+$"), "en": re.compile(r"^[a-z' -]+$")}


def _cookies(folder):
    """The texts of the fortune files in a folder (the .u8 files where a folder has both)."""
    for path in sorted(glob.glob(os.path.join(folder, "*"))):
        if os.path.isdir(path) or path.endswith(".dat") or os.path.exists(path + ".u8"):
            continue
        with open(path, encoding="utf-8", errors="replace") as f:
            for cookie in re.split(r"^%\s*$", f.read(), flags=re.M):
                # An attribution ("-- Author") is not part of what was said.
                lines = [line for line in cookie.splitlines() if not re.match(r"\s*(--|—)", line.strip())]
                yield " ".join(lines)


def sentences(language):
    """Every usable sentence of a language, without repeats, in a fixed order; the texts of held-out
    recordings are left out."""
    held_out = {e[3] for e in real.testing() if e[2] == language}
    found = set()
    for cookie in _cookies(FORTUNES[language]):
        for part in re.split(r"(?<=[.!?…])\s+|[\"«»()\[\]:;]", cookie):
            text = real.clean(part)
            if 2 <= len(text.split()) <= 16 and LETTERS[language].match(text) and text not in held_out:
                found.add(text)
    return sorted(found, key=lambda t: hashlib.sha1(t.encode("utf-8")).digest())


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--show", nargs=2)
    parser.add_argument("--write-tokens", action="store_true")
    args = parser.parse_args()
    if args.write_tokens:
        tokenizer, ids = texts.Tokenizer(), set()
        for text in sentences("en") + sentences("ru") + [e[3] for e in real.training()]:
            ids.update(tokenizer.encode(" " + text))
        with open(texts.CORPUS_TOKENS, "w", encoding="utf-8") as f:
            f.write("\n".join(str(i) for i in sorted(ids)) + "\n")
        print("%d token ids" % len(ids))
        return
    if args.show:
        for text in sentences(args.show[0])[:int(args.show[1])]:
            print(text)
        return
    for language in ("en", "ru"):
        found = sentences(language)
        print("%s: %d sentences, %d words" % (language, len(found), sum(len(t.split()) for t in found)))


if __name__ == "__main__":
    main()
