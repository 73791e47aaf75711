#!/usr/bin/env bash
# Installs what the model trainer (tools/train) needs beyond the build: PyTorch, the voices built from
# recordings of people, the recordings of people it trains and is measured on (a game's voice acting among them,
# MP3 for sox, with a word list to tell its English lines; a telephone exchange's prompts, G.722 for ffmpeg), and the
# written sentences it has spoken. Idempotent.
set -euo pipefail
cd "$(dirname "$0")/.."
exec scripts/install-deps.sh \
  python3-torch python3-numpy python3-regex espeak-ng sox libsox-fmt-base libsox-fmt-mp3 \
  festival festvox-ru festvox-kallpc16k festvox-kdlpc16k festvox-us-slt-hts flite \
  pocketsphinx-testdata ktuberling-data klettres-data flight-of-the-amazon-queen drascula beneath-a-steel-sky scummvm wamerican \
  asterisk-core-sounds-en asterisk-core-sounds-en-g722 asterisk-core-sounds-ru asterisk-core-sounds-ru-g722 ffmpeg \
  fortunes fortunes-ru
