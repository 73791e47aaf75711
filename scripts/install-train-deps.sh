#!/usr/bin/env bash
# Installs the Debian packages the model trainer (tools/train) needs beyond scripts/install-deps.sh: PyTorch,
# the voices built from recordings of people, the recordings of people it trains and is measured on, and the
# written sentences it has spoken. Idempotent.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh

packages=(
  python3-torch python3-numpy python3-regex espeak-ng sox libsox-fmt-base
  # voices built from recordings of people
  festival festvox-ru festvox-kallpc16k festvox-kdlpc16k festvox-us-slt-hts flite
  # recordings of people with their text
  pocketsphinx-testdata ktuberling-data klettres-data
  # written sentences
  fortunes fortunes-ru
)
missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
if [ ${#missing[@]} -gt 0 ]; then
  sudo_cmd=()
  if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi
  "${sudo_cmd[@]}" apt-get update
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y --no-install-recommends "${missing[@]}"
fi
