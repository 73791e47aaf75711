"""Recorded human speech with its text, from Debian packages (scripts/install-train-deps.sh installs them), and
a fixed held-out part of every set that training never sees.

  real.py                     lists the sets: recordings, hours, held out
  real.py --show SET [N]      prints N entries of a set

Every entry is (set, key, language, text, path); `audio(entry)` reads it as 16 kHz mono float. Texts are
lower case without punctuation, as our transcripts are; festvox-ru's stress marks ("вол+ос") are dropped."""
import argparse
import functools
import glob
import hashlib
import os
import re
import subprocess
import xml.etree.ElementTree as ElementTree

import numpy as np

RATE = 16000
FESTVOX_RU = "/usr/share/festival/voices/russian/msu_ru_nsh_clunits"
POCKETSPHINX = "/usr/share/pocketsphinx/test/data"
KTUBERLING = "/usr/share/ktuberling/sounds"
KLETTRES = "/usr/share/klettres"

# How many of festvox-ru's 620 sentences are held out; of the small sets, about one entry in four.
FESTVOX_HELD_OUT = 100
SMALL_SET_HELD_OUT = 64  # of 256


def clean(text):
    """Lower case, stress marks and punctuation gone, one space between words."""
    text = text.lower().replace("+", "")
    text = re.sub(r"[^\w\s'-]|_", " ", text)
    text = re.sub(r"(?<!\w)[-']|[-'](?!\w)", " ", text)
    return " ".join(text.split())


def _rank(set_name, key):
    return hashlib.sha1(("%s/%s" % (set_name, key)).encode("utf-8")).digest()


def _festvox_ru():
    entries = []
    with open(os.path.join(FESTVOX_RU, "etc", "txt.done.data"), encoding="utf-8") as lines:
        for line in lines:
            match = re.match(r'\(\s*(\S+)\s+"(.*)"\s*\)\s*$', line)
            path = match and os.path.join(FESTVOX_RU, "wav", match.group(1) + ".wav")
            if match and os.path.exists(path):
                entries.append(("festvox-ru", match.group(1), "ru", clean(match.group(2)), path))
    return entries


def _pocketsphinx():
    entries = []
    for folder, listing in (("cards", "cards.transcription"), ("librivox", "transcription")):
        with open(os.path.join(POCKETSPHINX, folder, listing), encoding="utf-8") as lines:
            for line in lines:
                match = re.match(r"\s*<s>(.*)</s>\s*\((\S+)\)", line)
                if match:
                    path = os.path.join(POCKETSPHINX, folder, match.group(2) + ".wav")
                    entries.append(("pocketsphinx", folder + "/" + match.group(2), "en", clean(match.group(1)),
                                    path))
    # TIDIGITS names its digits: z zero, o oh.
    digits = dict(zip("0123456789zo", "zero one two three four five six seven eight nine zero oh".split()))
    for path in glob.glob(os.path.join(POCKETSPHINX, "tidigits", "*.raw")):
        spoken = os.path.basename(path).split(".")[1]
        entries.append(("pocketsphinx", "tidigits/" + spoken, "en", " ".join(digits[c] for c in spoken), path))
    return entries


def _ktuberling():
    """The words of the potato game, spoken in English: a name's last part is the word ("pizzeria_olive")."""
    theme = os.path.join(KTUBERLING, "en.soundtheme")
    if not os.path.exists(theme):
        return []
    entries = []
    for sound in ElementTree.parse(theme).getroot().iter("sound"):
        path = os.path.join(KTUBERLING, sound.get("file"))
        if os.path.exists(path):
            entries.append(("ktuberling", sound.get("file"), "en", clean(sound.get("name").split("_")[-1]), path))
    return entries


def _klettres():
    """Syllables spoken by people, English and Russian (the letters are left out: a letter's name is not its
    written form)."""
    entries = []
    for language in ("en", "ru"):
        listing = os.path.join(KLETTRES, language, "sounds.xml")
        if not os.path.exists(listing):
            continue
        for sound in ElementTree.parse(listing).getroot().iter("sound"):
            path = os.path.join(KLETTRES, sound.get("file"))
            if "/syllab/" in sound.get("file") and os.path.exists(path):
                entries.append(("klettres-" + language, sound.get("file"), language, clean(sound.get("name")), path))
    return entries


SETS = {"festvox-ru": _festvox_ru, "pocketsphinx": _pocketsphinx, "ktuberling": _ktuberling,
        "klettres-en": _klettres, "klettres-ru": _klettres}


def entries(set_name=None):
    """Every entry of one set, or of all, in a fixed order."""
    found, seen = [], set()
    for name, loader in SETS.items():
        if loader in seen or (set_name and name != set_name):
            continue
        seen.add(loader)
        found.extend(e for e in loader() if not set_name or e[0] == set_name)
    return sorted(found)


def held_out(entry):
    """Whether an entry is kept for testing: festvox-ru's 100 sentences of lowest hash, a quarter of the rest."""
    if entry[0] == "festvox-ru":
        return entry[1] in _festvox_held_out()
    return _rank(entry[0], entry[1])[0] < SMALL_SET_HELD_OUT


@functools.cache
def _festvox_held_out():
    keys = sorted((e[1] for e in _festvox_ru()), key=lambda key: _rank("festvox-ru", key))
    return frozenset(keys[:FESTVOX_HELD_OUT])


def training(set_name=None):
    return [e for e in entries(set_name) if not held_out(e)]


def testing(set_name=None):
    return [e for e in entries(set_name) if held_out(e)]


def audio(entry):
    """16 kHz mono float samples of an entry (TIDIGITS' raw files are 16-bit little-endian 16 kHz)."""
    path = entry[4]
    source = ["-t", "raw", "-r", "16000", "-e", "signed", "-b", "16", "-c", "1", path] if path.endswith(".raw") \
        else [path]
    raw = subprocess.run(["sox"] + source + ["-r", str(RATE), "-c", "1", "-t", "raw", "-e", "float", "-b", "32",
                                             "-"], check=True, capture_output=True).stdout
    return np.frombuffer(raw, dtype=np.float32).copy()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--show")
    parser.add_argument("count", nargs="?", type=int, default=10)
    args = parser.parse_args()
    if args.show:
        for entry in entries(args.show)[:args.count]:
            print("%s %s %s | %s" % ("test " if held_out(entry) else "train", entry[1], entry[2], entry[3]))
        return
    for name in SETS:
        found = entries(name)
        seconds = sum(float(subprocess.run(["soxi", "-D", e[4]], capture_output=True, text=True).stdout or 0)
                      for e in found if not e[4].endswith(".raw"))
        print("%-14s %4d recordings, %5.2f h, %3d held out" % (name, len(found), seconds / 3600,
                                                             sum(held_out(e) for e in found)))


if __name__ == "__main__":
    main()
