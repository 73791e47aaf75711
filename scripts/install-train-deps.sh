#!/usr/bin/env bash
# Installs what the model trainer (tools/train) needs beyond the build: PyTorch, the voices built from
# recordings of people, the recordings of people it trains and is measured on, and the written sentences it
# has spoken. Idempotent.
set -euo pipefail
cd "$(dirname "$0")/.."
exec scripts/install-deps.sh \
  python3-torch python3-numpy python3-regex espeak-ng sox libsox-fmt-base \
  festival festvox-ru festvox-kallpc16k festvox-kdlpc16k festvox-us-slt-hts flite \
  pocketsphinx-testdata ktuberling-data klettres-data \
  fortunes fortunes-ru
