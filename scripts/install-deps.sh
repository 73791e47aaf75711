#!/usr/bin/env bash
# Installs every Debian package the project needs to build, test and run, and any packages named as
# arguments. Idempotent: when everything is present it changes nothing and needs no network.
set -euo pipefail

packages=(
  # toolchain and build
  build-essential cmake ninja-build pkg-config git
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev python3 python3-numpy python3-regex
  # the fuzz drivers: clang and its libFuzzer
  clang libclang-rt-14-dev
  # the layout and lint checks (scripts/lint)
  clang-format clang-tidy
  # the PyTorch reference of the Whisper networks (its check is skipped without it)
  python3-torch
  # support and engine
  nlohmann-json3-dev libsystemd-dev libicu-dev zlib1g-dev
  # the sonara command-line front end
  libcli11-dev
  # model runtime
  libopenblas-dev
  # audio files (the FFmpeg libraries)
  libavformat-dev libavcodec-dev libswresample-dev libavutil-dev
  # microphone capture, and the sound server and voices its tests play into
  portaudio19-dev libasound2-dev pulseaudio pulseaudio-utils libasound2-plugins alsa-utils espeak-ng sox
  # recordings of people the recognition tests hold the model to (tests/e2e/people-held-out.tsv): Russian read
  # sentences (festvox-ru, 240 MB installed, with festival), English read speech and digits, English words
  festvox-ru pocketsphinx-testdata ktuberling-data
  # model hub client and its loopback test hub
  libcurl4-openssl-dev libssl-dev libcpp-httplib-dev rapidjson-dev
  # the dictation application: Qt Widgets on X11 (XInput 2 for the hotkey, XTEST for the paste keystroke,
  # XCB and its ICCCM helpers for the class of the window it goes to)
  qt6-base-dev libx11-dev libxi-dev libxtst-dev libx11-xcb-dev libxcb1-dev libxcb-icccm4-dev
  # the check of its desktop entry
  desktop-file-utils
  # its desktop test bench: a private X server, a tray host, key and clipboard tools, a font, and terminals
  # to paste into (one pasting with Shift+Insert, one with Ctrl+Shift+V)
  xvfb trayer xdotool xclip x11-utils x11-xkb-utils fonts-dejavu-core xterm lxterminal
  "$@"
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  echo "install-deps: all ${#packages[@]} packages present"
  exit 0
fi

sudo=""
if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
echo "install-deps: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -q
$sudo apt-get install -y --no-install-recommends "${missing[@]}"
