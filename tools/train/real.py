"""Recorded human speech with its text, from Debian packages (scripts/install-train-deps.sh installs them), and
a fixed held-out part of every set that training never sees.

  real.py                     lists the sets: recordings, hours, held out
  real.py --show SET [N]      prints N entries of a set
  real.py --e2e-list          prints tests/e2e/people-held-out.tsv, the held-out recordings CI transcribes

Every entry is (set, key, language, text, path); `audio(entry)` reads it as 16 kHz mono float. Texts are
lower case without punctuation, as our transcripts are; festvox-ru's stress marks ("вол+ос") are dropped."""
import argparse
import functools
import glob
import gzip
import hashlib
import os
import re
import struct
import subprocess
import wave
import xml.etree.ElementTree as ElementTree

import numpy as np

import texts

RATE = 16000
FESTVOX_RU = "/usr/share/festival/voices/russian/msu_ru_nsh_clunits"
POCKETSPHINX = "/usr/share/pocketsphinx/test/data"
KTUBERLING = "/usr/share/ktuberling/sounds"
KLETTRES = "/usr/share/klettres"
FOTAQ = "/usr/share/scummvm/flight-of-the-amazon-queen/queen.1c"
DRASCULA = "/usr/share/scummvm/drascula/en"
# Drascula's characters: the prefix of their clips' names (the hero's have none) and the first of their lines in
# the game's table of texts. Left out: the pianist (P), whose lines the English table gives in Spanish, and the S
# clips, whose lines were not found there.
DRASCULA_SPEAKERS = {"": "THAT'S THE SECOND BIGGEST DOOR I'VE SEEN IN MY LIFE",
                     "D": "HEY IGOR, HOW IS EVERYTHING GOING?", "B": "I'M HERE, DRINKING",
                     "BJ": "ARE YOU ALL RIGHT? HEY, COME ON, WAKE UP!", "E": "YOU... HEY YOU!",
                     "I": "MASTER, THIS IS NOT WORKING", "L": "ARE YOU GOING TO LET YOURSELF BE GUIDED BY PRIMITIVE",
                     "T": "WHAT HAPPENED? WHAT'S THE MATTER?", "VB": "WHO THE HELL IS CALLING AT THIS TIME?"}
# Held out: the innkeeper whole, a voice training never hears (a set of its own, "drascula-innkeeper", so that it is
# measured on its own), and of the others' clips about one in eight.
DRASCULA_HELD_OUT = "T"
DRASCULA_RATE = 11025  # its clips are raw unsigned 8-bit mono
STEEL_SKY = "/usr/share/scummvm/beneath-a-steel-sky"
SCUMMVM = "/usr/games/scummvm"
# Beneath a Steel Sky's text sections (English ones: the game's files 60600 to 60607) and the first of each
# section's speech files: line N of section S is said by speech file 50000 + STEEL_SKY_SPEECH[S] + N.
STEEL_SKY_SPEECH = (0, 600, 1100, 2430, 3380, 4530, 5080, 5230)
STEEL_SKY_RATE = 11025  # 8-bit unsigned mono, each clip packed by RNC ProPack
GAME_HELD_OUT_RANK = 32  # of 256: the games' clips held out by the hash of their text
WORDS = "/usr/share/dict/words"
ASTERISK = "/usr/share/asterisk/sounds"
# The telephone prompts' speakers, and the script each read, in G.722 (16 kHz: the WAV edition is 8 kHz).
ASTERISK_VOICES = {"en": ("en_US_f_Allison", "/usr/share/doc/asterisk-core-sounds-en/core-sounds-en.txt.gz"),
                   "ru": ("ru_RU_f_IvrvoiceRU", "/usr/share/doc/asterisk-core-sounds-ru/core-sounds-ru.txt.gz")}
G722_BYTES = 8000  # a second, at 64 kbit/s

# How many of festvox-ru's 620 sentences are held out, and of fotaq's 6,260 clips (a few more: the clips that say
# the same as one held out go with it); of the small sets, about one entry in four.
FESTVOX_HELD_OUT = 100
FOTAQ_HELD_OUT = 300
SMALL_SET_HELD_OUT = 64  # of 256
# How many of festvox-ru's held-out sentences the CI recognition test transcribes (its run stays short).
E2E_FESTVOX = 32
E2E_HEADER = ("# Recordings of people from Debian packages that training never sees, for the recognition tests\n"
              "# (tests/e2e): language, file, text. Written by tools/train/real.py --e2e-list: held out only.\n")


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


@functools.cache
def _fotaq():
    """The voice acting of Flight of the Amazon Queen (the CD version as ScummVM's team compressed it: queen.1c is a
    table of resources, the speech files .SB in it 16 kbit/s MP3), each clip with the part of a line it says, left
    out as _game_line says. Each clip is copied out once into the cache, for sox to read."""
    if not (os.path.exists(FOTAQ) and os.path.exists(WORDS)):
        return []
    with open(FOTAQ, "rb") as game:
        data = game.read()
    table = {}
    for at in range(15, 15 + 21 * struct.unpack(">H", data[13:15])[0], 21):
        name, _, offset, size = struct.unpack(">12sBII", data[at:at + 21])
        table[name.rstrip(b"\0").decode()] = (offset, size)
    cache = _cache("fotaq")
    entries = []
    for key, part in _fotaq_parts(data, table):
        found = table.get(key + ".SB")
        text = found and _game_line(part, found[1] * 8 / 16000)  # at 16 kbit/s
        if not text:
            continue
        path = os.path.join(cache, key + ".mp3")
        if not os.path.exists(path):
            with open("%s.%d" % (path, os.getpid()), "wb") as clip:
                clip.write(data[found[0]:sum(found)])
            os.replace("%s.%d" % (path, os.getpid()), path)
        entries.append(("fotaq", key, "en", text, path))
    return entries


def _cache(name):
    """The folder a game's clips are copied out into, made where missing."""
    folder = os.path.join(os.environ.get("XDG_CACHE_HOME") or os.path.expanduser("~/.cache"), "parlo-train", name)
    os.makedirs(folder, exist_ok=True)
    return folder


def _fotaq_parts(data, table):
    """The game's lines as it says them, (clip name, text): a line is said in parts, cut where a '*' and a command
    of two letters stand, and part N plays the clip of the line's prefix and N in hex. Joe's 40 remarks and the
    objects' descriptions (QUEEN2.JAS) have JOE and their number; a dialogue's (.DOG) lines its talk key, the
    line's id in hex and P (the other person) or J (Joe); a cutaway's (.CUT) its name padded with _ to five letters
    and the line's number. A prefix that two texts claim is left out."""
    def resource(name, header=0):
        return data[table[name][0] + header:sum(table[name])]

    lines = {}

    def add(prefix, text):
        lines[prefix] = text if lines.get(prefix, text) == text else None

    rooms, names, _, descriptions = struct.unpack(">4H", resource("QUEEN.JAS", 20)[:8])
    texts = resource("QUEEN2.JAS").decode("latin-1").split("\r\n")
    for number in range(1, descriptions + 1):
        add("JOE%04d" % (40 + number), texts[number - 1])
    for number in range(1, 41):  # after the descriptions, objects' and rooms' names and the 12 verbs
        add("JOE%04d" % number, texts[descriptions + names + rooms + 11 + number])
    for name in sorted(n for n in table if n.endswith((".DOG", ".CUT"))):
        body = resource(name, 20)
        if name.endswith(".DOG"):
            levels, _, talk, joes, persons = struct.unpack(">5h", body[:10])
            persons_at, _, again_at = struct.unpack(">3H", body[22:28])
            for who, at, count in (("J", 32 + 96 * abs(levels), joes), ("P", persons_at, persons)):
                for _ in range(count):
                    line = struct.unpack(">h", body[at + 2:at + 4])[0]
                    text, at = _game_string(body, at + 4, 4)
                    # Joe's line 0 is what he says on meeting the person.
                    add("%02d%s%s" % (talk, "SSSS" if (who, line) == ("J", 0) else "%04X" % line, who), text)
            # What the two say on meeting again.
            text, at = _game_string(body, again_at)
            add("%02dXXXXP" % talk, text)
            add("%02dXXXXJ" % talk, _game_string(body, at)[0])
        else:
            _, at = _game_string(body, struct.unpack(">H", body[8:10])[0])  # which way Joe faces
            for number in range(1, abs(struct.unpack(">h", body[2:4])[0]) + 1):
                text, at = _game_string(body, at)
                add("%s%02d" % (name[:-4].ljust(5, "_")[:5], number), text)
    for prefix, line in lines.items():
        for number, part in enumerate(re.split(r"\*(?:XY.{11}|..)", line or ""), 1):
            yield "%s%X" % (prefix, number), part


def _game_string(data, at, align=2):
    """A string of the game's dialogues and cutaways, and where the next starts: its length in a byte, then its
    letters, padded to `align` (an empty one is the byte alone)."""
    if not data[at]:
        return "", at + 1
    end = at + 1 + data[at]
    return data[at + 1:end].decode("latin-1"), end + -end % align


@functools.cache
def _drascula():
    """The English voice acting of Drascula: The Vampire Strikes Back, clip N of a speaker ("D12.ALS", the hero's
    "12.ALS") saying line N of the speaker's run of lines in the game's table of texts (drascula.dat, each line its
    length in a byte, padding included, then its letters), left out as _game_line says."""
    table = os.path.join(DRASCULA, "drascula.dat")
    if not (os.path.exists(table) and os.path.exists(WORDS)):
        return []
    with open(table, "rb") as game:
        data = game.read()
    entries = []
    for speaker, first in DRASCULA_SPEAKERS.items():
        clips = {}
        for path in glob.glob(os.path.join(DRASCULA, speaker + "[0-9]*.ALS")):
            number = os.path.basename(path)[len(speaker):-4]
            if number.isdigit():
                clips[int(number)] = path
        at, lines = data.index(first.encode("latin-1")) - 1, []
        while len(lines) < max(clips, default=0) and at < len(data) and data[at]:
            lines.append(data[at + 1:at + data[at]].split(b"\0")[0].decode("latin-1"))
            at += data[at]
        for number, path in sorted(clips.items()):
            text = number <= len(lines) and _game_line(lines[number - 1], os.path.getsize(path) / DRASCULA_RATE)
            if text:
                name = "drascula-innkeeper" if speaker == DRASCULA_HELD_OUT else "drascula"
                entries.append((name, "%s%d" % (speaker, number), "en", text, path))
    return entries


@functools.cache
def _steel_sky():
    """The English voice acting of Beneath a Steel Sky (the CD version, 0.0372): each speech file of sky.dsk with
    the line of the game's text it says, left out as _game_line says. Each clip is unpacked once into the cache as
    a WAV file, for sox to read."""
    if not all(os.path.exists(path) for path in (STEEL_SKY, SCUMMVM, WORDS)):
        return []
    cache = _cache("steel-sky")
    entries = []
    with open(os.path.join(STEEL_SKY, "sky.dsk"), "rb") as disk:
        sections = [_steel_sky_file(disk, 60600 + section) for section in range(len(STEEL_SKY_SPEECH))]
        tree = _steel_sky_tree(sections)
        if not tree:
            return []
        for section, first in enumerate(STEEL_SKY_SPEECH):
            # Lines past the next section's first speech file have none of their own.
            last = (STEEL_SKY_SPEECH + (first + 4096,))[section + 1]
            lines = 32 * ((struct.unpack("<H", sections[section][:2])[0] - 4) // 2 + 1)
            for line in range(min(lines, last - first)):
                number = 50000 + first + line
                packed = _steel_sky_file(disk, number)
                if not packed:
                    continue
                packed = packed[22:]  # after the game's file header: an RNC archive
                samples = struct.unpack(">I", packed[4:8])[0]
                text = _game_line(_steel_sky_text(sections[section], line, tree), samples / STEEL_SKY_RATE)
                if not text:
                    continue
                path = os.path.join(cache, "%d.wav" % number)
                if not os.path.exists(path):
                    with wave.open("%s.%d" % (path, os.getpid()), "wb") as clip:
                        clip.setnchannels(1)
                        clip.setsampwidth(1)
                        clip.setframerate(STEEL_SKY_RATE)
                        clip.writeframes(_rnc_unpack(packed))
                    os.replace("%s.%d" % (path, os.getpid()), path)
                entries.append(("steel-sky", str(number), "en", text, path))
    return entries


@functools.cache
def _steel_sky_files():
    """The game's index of the files in sky.dsk (sky.dnr): number to (offset, size)."""
    with open(os.path.join(STEEL_SKY, "sky.dnr"), "rb") as index:
        listing = index.read()
    files = {}
    for at in range(4, 4 + 8 * struct.unpack("<I", listing[:4])[0], 8):
        number, offset, flags = struct.unpack("<H", listing[at:at + 2])[0], \
            int.from_bytes(listing[at + 2:at + 5], "little"), int.from_bytes(listing[at + 5:at + 8], "little")
        # Offsets with their top bit set count 16-byte units: the disk is larger than 24 bits reach.
        files[number] = ((offset & 0x7FFFFF) << 4 if offset & 0x800000 else offset, flags & 0x3FFFFF)
    return files


def _steel_sky_file(disk, number):
    """File `number` of sky.dsk (open as `disk`), or None where the game has none."""
    if number not in _steel_sky_files():
        return None
    offset, size = _steel_sky_files()[number]
    disk.seek(offset)
    return disk.read(size)


def _steel_sky_tree(sections):
    """The Huffman tree the game's texts are coded with. It is part of the engine, not of the game's files: ScummVM
    carries the trees of every version of the game, each an array of nodes (left child, right child, character; a
    leaf has no children). Every tree in its program is tried, and the one whose lines read best is taken."""
    with open(SCUMMVM, "rb") as program:
        data = program.read()
    best, best_score = None, 0
    for match in re.finditer(rb"\x01[\x02-\xff]\x00", data):
        tree = [tuple(data[match.start() + 3 * i:match.start() + 3 * i + 3]) for i in range(256)]
        if len(tree[-1]) < 3 or not _is_tree(tree):
            continue
        score = 0
        try:
            for line in range(0, 32 * 8, 8):
                words = _steel_sky_text(sections[2], line, tree).split()
                score += sum(w.strip(".,!?'\"-").lower() in _words() and not re.search(r"[a-z][A-Z]", w)
                             for w in words)
        except IndexError:  # a wrong tree runs off the end of a section
            continue
        if score > best_score:
            best, best_score = tree, score
    return best


def _is_tree(tree):
    """Whether the nodes from the root make a binary tree of more than 40 leaves, each node reached once."""
    seen, stack, leaves = {0}, [0], 0
    while stack:
        left, right, _ = tree[stack.pop()]
        if not left and not right:
            leaves += 1
            continue
        if not left or not right or left in seen or right in seen or left == right:
            return False
        seen.update((left, right))
        stack.extend((left, right))
    return leaves > 40


def _steel_sky_text(section, line, tree):
    """Line `line` of a text section: a table of each block of 32 lines' length from where the lines start, then of
    each line's length within its block (in units of two bits, times 8 when its top bit is set), then the lines
    bit by bit, the first bit the highest of its byte, each ending in a zero."""
    table, start = struct.unpack("<HH", section[:4])
    block, line = line & ~31, line & 31
    position = sum(struct.unpack("<%dH" % (block // 32), section[4:4 + block // 16]))
    for length in section[table + block:table + block + line]:
        position += (length & 0x7F) << 3 if length & 0x80 else length
    at, bit = start + position // 4, 8 - 2 * (position % 4)
    text = bytearray()
    while True:
        node = 0
        while True:
            if not bit:
                at, bit = at + 1, 8
            bit -= 1
            node = tree[node][(section[at] >> bit) & 1]
            if not tree[node][0] and not tree[node][1]:
                break
        if not tree[node][2]:
            return text.decode("latin-1")
        text.append(tree[node][2])


def _rnc_unpack(packed):
    """The data of an RNC ProPack archive of method 1: LZ77 with three Huffman tables per chunk, the bits read from
    16-bit little-endian words, lowest first, the literal bytes between them. Checked against its CRC."""
    if packed[:4] != b"RNC\x01":
        raise ValueError("not an RNC archive of method 1")
    size, packed_size, crc, _, _, chunks = struct.unpack(">IIHHBB", packed[4:18])
    source = packed[18:18 + packed_size] + bytes(4)
    state = [0, 0, 0]  # bits, how many, where the next word is

    def fill(count):
        while state[1] < count:
            state[0] |= int.from_bytes(source[state[2]:state[2] + 2], "little") << state[1]
            state[1] += 16
            state[2] += 2

    def bits(count):
        fill(count)
        value = state[0] & ((1 << count) - 1)
        state[0] >>= count
        state[1] -= count
        return value

    def table():
        lengths = [bits(4) for _ in range(bits(5))]
        codes, code = [], 0  # (length, code bit-reversed as the bits arrive, symbol), shortest first
        for length in range(1, 17):
            for symbol in (s for s, l in enumerate(lengths) if l == length):
                codes.append((length, int(format(code >> (16 - length), "0%db" % length)[::-1], 2), symbol))
                code += 1 << (16 - length)
        return codes

    def value(codes):
        for length, code, symbol in codes:
            fill(length)  # no word further: a literal run starts at the next word not yet read
            if state[0] & ((1 << length) - 1) == code:
                bits(length)
                return (1 << (symbol - 1)) | bits(symbol - 1) if symbol >= 2 else symbol
        raise ValueError("RNC archive: no code matches")

    out = bytearray()
    bits(2)  # the lock and key flags
    for _ in range(chunks):
        literals, distances, lengths = table(), table(), table()
        steps = bits(16)
        for step in range(steps):
            count = value(literals)
            out += source[state[2]:state[2] + count]
            state[2] += count
            if step < steps - 1:
                distance, count = value(distances) + 1, value(lengths) + 2
                if distance > len(out):
                    raise ValueError("RNC archive: a copy from before the start")
                for _ in range(count):
                    out.append(out[-distance])
    if len(out) != size or _crc16(out) != crc:
        raise ValueError("RNC archive: the unpacked data fails its check")
    return bytes(out)


def _crc16(data):
    """CRC-16 of RNC archives (polynomial 0xA001, reflected, from zero)."""
    crc = 0
    for byte in data:
        crc = (crc >> 8) ^ _CRC16_TABLE[(crc ^ byte) & 0xFF]
    return crc


def _crc16_entry(byte):
    for _ in range(8):
        byte = byte >> 1 ^ 0xA001 if byte & 1 else byte >> 1
    return byte


_CRC16_TABLE = [_crc16_entry(byte) for byte in range(256)]


def _game_line(line, seconds):
    """A game's line as our transcripts write it, or None where it is left out: noises in brackets or numbers,
    made-up languages and grunts (fewer than half the words in the dictionary), and lines said slower than 3
    characters a second or faster than 25 (spelled letters, long pauses) in a clip of that many seconds."""
    text = clean(line)
    if not text or re.search(r"[^\w\s.,!?;:'\"-]|\d", line):
        return None
    said = text.split()
    english = sum(w in _words() or w.split("'")[0] in _words() for w in said)
    return text if 2 * english >= len(said) and 3 <= len(text) / seconds <= 25 else None


@functools.cache
def _words():
    with open(WORDS, encoding="utf-8") as listing:
        return frozenset(word.strip().lower() for word in listing)


def _asterisk():
    """The telephone exchange's prompts, read by one woman in English and one in Russian from a script that names
    each file. Left out: tones in brackets, the spelled letters, keys (* and #) and, in Russian, numbers in digits
    (their case is not written: "нажмите 1" may be said "один" or "единицу"), prompts longer than 20 s and those
    said slower than 2 characters a second or faster than 25 (a beep under a long text). English numbers are
    written out, except those joined to letters ("8am") or above 9999."""
    entries = []
    for language, (voice, script) in ASTERISK_VOICES.items():
        if not os.path.exists(script):
            continue
        with gzip.open(script, "rt", encoding="utf-8") as lines:
            for line in lines:
                match = re.match(r"([\w/-]+):\s*(.*\S)", line)
                if not match or match.group(1).startswith(("letters/", "silence/")) \
                        or re.search(r"[\[*#@%&/]", match.group(2)):
                    continue
                said = match.group(2)
                if re.search(r"\d", said):
                    if language == "ru" or re.search(r"\d[^\d\s.,!?]|\d{5}", said):
                        continue
                    said = re.sub(r"\d+", lambda n: " %s " % texts.number_words(int(n.group()), "en"), said)
                path = os.path.join(ASTERISK, voice, match.group(1) + ".g722")
                text = clean(said)
                seconds = os.path.exists(path) and os.path.getsize(path) / G722_BYTES
                if text and seconds and seconds <= 20 and 2 <= len(text) / seconds <= 25:
                    entries.append(("asterisk-" + language, match.group(1), language, text, path))
    return entries


SETS = {"festvox-ru": _festvox_ru, "pocketsphinx": _pocketsphinx, "ktuberling": _ktuberling,
        "klettres-en": _klettres, "klettres-ru": _klettres, "fotaq": _fotaq, "drascula": _drascula,
        "drascula-innkeeper": _drascula, "steel-sky": _steel_sky,
        "asterisk-en": _asterisk, "asterisk-ru": _asterisk}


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
    """Whether an entry is kept for testing: festvox-ru's 100 sentences of lowest hash, fotaq's 300 clips of lowest
    hash of their text (and the others that say the same), Drascula's innkeeper and an eighth of its other clips, an
    eighth of Beneath a Steel Sky's clips by text, a quarter of the telephone prompts by the hash of their text, a
    quarter of the rest."""
    if entry[0] == "festvox-ru":
        return entry[1] in _festvox_held_out()
    if entry[0] == "fotaq":
        return entry[1] in _fotaq_held_out()
    if entry[0] == "drascula-innkeeper":
        return True
    if entry[0] in ("drascula", "steel-sky"):  # by text: some lines are said twice
        return _rank(entry[0], entry[3])[0] < GAME_HELD_OUT_RANK
    if entry[0].startswith("asterisk-"):  # by text: a few prompts are read twice under two names
        return _rank(entry[0], entry[3])[0] < SMALL_SET_HELD_OUT
    return _rank(entry[0], entry[1])[0] < SMALL_SET_HELD_OUT


@functools.cache
def _festvox_held_out():
    keys = sorted((e[1] for e in _festvox_ru()), key=lambda key: _rank("festvox-ru", key))
    return frozenset(keys[:FESTVOX_HELD_OUT])


@functools.cache
def _fotaq_held_out():
    found = sorted(_fotaq(), key=lambda e: (_rank("fotaq", e[3]), e[1]))
    texts = {e[3] for e in found[:FOTAQ_HELD_OUT]}
    return frozenset(e[1] for e in found if e[3] in texts)


def training(set_name=None):
    return [e for e in entries(set_name) if not held_out(e)]


def testing(set_name=None):
    return [e for e in entries(set_name) if held_out(e)]


def e2e_entries():
    """What CI transcribes: the held-out English read speech and words (pocketsphinx, ktuberling) and festvox-ru's
    first E2E_FESTVOX held-out sentences in the held-out ranking. klettres' syllables and the game's clips are left
    out: a syllable is no dictation, and the game's speech is packed in its resource file."""
    festvox = sorted(testing("festvox-ru"), key=lambda e: _rank("festvox-ru", e[1]))[:E2E_FESTVOX]
    return testing("pocketsphinx") + testing("ktuberling") + sorted(festvox)


def e2e_list():
    return E2E_HEADER + "".join("%s\t%s\t%s\n" % (e[2], e[4], e[3]) for e in e2e_entries())


def audio(entry):
    """16 kHz mono float samples of an entry (TIDIGITS' raw files are 16-bit little-endian 16 kHz, Drascula's 8-bit
    unsigned at 11,025 Hz; the telephone prompts' G.722, which sox does not read, goes through ffmpeg)."""
    path = entry[4]
    if path.endswith(".g722"):
        raw = subprocess.run(["ffmpeg", "-nostdin", "-loglevel", "error", "-f", "g722", "-i", path, "-ac", "1",
                              "-ar", str(RATE), "-f", "f32le", "-"], check=True, capture_output=True).stdout
        return np.frombuffer(raw, dtype=np.float32).copy()
    source = [path]
    if path.endswith(".raw"):
        source = ["-t", "raw", "-r", "16000", "-e", "signed", "-b", "16", "-c", "1", path]
    elif path.endswith(".ALS"):
        source = ["-t", "raw", "-r", str(DRASCULA_RATE), "-e", "unsigned", "-b", "8", "-c", "1", path]
    raw = subprocess.run(["sox"] + source + ["-r", str(RATE), "-c", "1", "-t", "raw", "-e", "float", "-b", "32",
                                             "-"], check=True, capture_output=True).stdout
    return np.frombuffer(raw, dtype=np.float32).copy()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--show")
    parser.add_argument("--e2e-list", action="store_true")
    parser.add_argument("count", nargs="?", type=int, default=10)
    args = parser.parse_args()
    if args.e2e_list:
        print(e2e_list(), end="")
        return
    if args.show:
        for entry in entries(args.show)[:args.count]:
            print("%s %s %s | %s" % ("test " if held_out(entry) else "train", entry[1], entry[2], entry[3]))
        return
    for name in SETS:
        found = entries(name)
        paths = [e[4] for e in found if not e[4].endswith((".raw", ".g722", ".ALS"))]
        seconds = float(paths and subprocess.run(["soxi", "-T", "-D"] + paths, capture_output=True,
                                                 text=True).stdout or 0)
        seconds += sum(os.path.getsize(e[4]) / G722_BYTES for e in found if e[4].endswith(".g722"))
        seconds += sum(os.path.getsize(e[4]) / DRASCULA_RATE for e in found if e[4].endswith(".ALS"))
        print("%-18s %4d recordings, %5.2f h, %3d held out" % (name, len(found), seconds / 3600,
                                                             sum(held_out(e) for e in found)))


if __name__ == "__main__":
    main()
