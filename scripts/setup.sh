#!/usr/bin/env bash
# SPDX-License-Identifier: AGPL-3.0-or-later
# Installs what a command needs on Debian 12, and nothing more. Always: what the build needs,
# the bookworm -dev packages and JUCE 8.0.6, fetched from Debian's archive (trixie) through a
# private apt configuration that leaves the system's own sources untouched. Each NEED named
# adds the packages of one command:
#   test       scripts/test.sh: formatting, sanitizers and fuzzer, window tests on Xvfb,
#              the LV2 checker, the LV2 hosts (lilv; jalv on JACK's dummy back end, its
#              preset menu driven by xdotool), the factory presets' check, the Ardour tests,
#              the package's check (lintian, man) and quillon-level's independent loudness
#              meter (ffmpeg), and the page's browser tests (Debian's Chromium, and the npm
#              packages that tests/page/package-lock.json pins, by npm ci), strace (the
#              programs open no X connection without DISPLAY), and PipeWire with its ALSA
#              device for the live app's ALSA test (pipewire-alsa makes ALSA's "default"
#              PipeWire's, on a machine whose tests have no sound card anyway)
#   plots      tools/plots/make-plots.sh
#   presets    tools/presets/measure-presets.sh (reference speech and the presets' plot)
#   bench      scripts/bench.sh (LSP Compressor Stereo through lv2bench, as a yardstick)
#   level-bench tools/quillon-level/bench.sh (GNU time, ffmpeg, the reference speech)
#   screenshot quillon-screenshot (the font the editor's legends are drawn in)
#   faceplate  resources/draw_faceplate.py and resources/draw_icon.py
#   pipewire-trial tests/live/filter-chain/trial.sh (PipeWire, its filter-chain module and
#              pw-jack, and WirePlumber on a private D-Bus to link the streams)
# A second run skips what is already there.
# Usage: scripts/setup.sh [NEED...]
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
cache="$root/.cache"
juce_version="8.0.6+ds-2"
juce_dir="$cache/juce-$juce_version"
patches_dir="$root/scripts/juce-patches"

# The build itself: compiler and build tools, the libraries JUCE links, GoogleTest (the build
# compiles the tests; configuring needs it). The LV2 headers, lilv and the VST3 SDK come with
# JUCE; the faceplate picture is committed and embedded by CMake.
build_packages=(g++ cmake ninja-build pkg-config ccache patch
                libfreetype-dev libfontconfig1-dev libpng-dev libjpeg-dev zlib1g-dev
                libx11-dev libxext-dev libxrender-dev libxrandr-dev libxinerama-dev libxcursor-dev
                libgtest-dev libflac-dev libvorbis-dev libogg-dev
                libavformat-dev libavcodec-dev libavutil-dev libswresample-dev  # the tools' audio and video files
                libsndfile1-dev  # the tools: MP3 and Ogg decoding, WAV and AIFF header checks
                libsoxr-dev libebur128-dev  # quillon-level: rates; its loudness meter's reference (tests)
                libfftw3-dev  # quillon-level: the conversation's tracks lined up by cross-correlation
                libzita-resampler-dev  # the plug-in: the model at 48 kHz behind any host rate
                libmicrohttpd-dev libzip-dev  # quillon-level --serve: its HTTP server, the outputs' zip
                libjack-jackd2-dev libasound2-dev  # the live app: JACK's header (libjack opens at run time), ALSA
                help2man dpkg-dev)  # the manual pages from --help; dpkg-shlibdeps for the package
declare -A need_packages=(
    [test]="clang clang-format libclang-rt-14-dev xvfb xauth fonts-dejavu-core
            python3 python3-numpy espeak-ng lv2-dev lilv-utils liblilv-dev sordi jalv jackd2 xdotool
            ardour lintian man-db ffmpeg chromium strace
            pipewire pipewire-bin libpipewire-0.3-modules pipewire-alsa wireplumber dbus"
    [plots]="python3-matplotlib"
    [presets]="python3-numpy python3-matplotlib espeak-ng"
    [bench]="lsp-plugins-lv2 lilv-utils"
    [level-bench]="time ffmpeg python3-numpy espeak-ng"
    [screenshot]="fonts-dejavu-core"
    [faceplate]="python3-numpy python3-pil"
    [pipewire-trial]="pipewire pipewire-bin libpipewire-0.3-modules pipewire-jack wireplumber dbus"
)

say() { printf '[setup] %s\n' "$*"; }
die() { printf '[setup] error: %s\n' "$*" >&2; exit 1; }

as_root() {
    if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

# Installs the packages named that are not installed yet (one dpkg query for all of them).
install_packages() {
    local installed missing=()
    # dpkg-query fails when one of them was never installed; those are simply not listed.
    installed=$(dpkg-query -W -f='${Package} ${Status}\n' "$@" 2>/dev/null \
                | awk '$NF == "installed" && $(NF-1) == "ok" {print $1}' || true)
    for p in "$@"; do
        grep -qxF "$p" <<<"$installed" || missing+=("$p")
    done
    if [ ${#missing[@]} -eq 0 ]; then
        say "Debian packages: all present"
        return
    fi
    say "installing: ${missing[*]}"
    as_root apt-get update -qq
    as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
}

# The mirror the system already uses for bookworm, read from its apt sources.
debian_mirror() {
    local uri=""
    if [ -f /etc/apt/sources.list.d/debian.sources ]; then
        uri=$(awk '/^URIs:/ {u=$2} /^Suites:/ && / bookworm( |$)/ {print u; exit}' /etc/apt/sources.list.d/debian.sources)
    fi
    if [ -z "$uri" ] && [ -f /etc/apt/sources.list ]; then
        uri=$(awk '$1=="deb" && $0 ~ / bookworm / {for (i=2;i<=NF;i++) if ($i ~ /^(https?|ftp|file):/) {print $i; exit}}' /etc/apt/sources.list)
    fi
    [ -n "$uri" ] || die "cannot find the Debian mirror in the system's apt sources"
    printf '%s\n' "$uri"
}

# Our patches to the unpacked sources; the stamp names them, so a change re-unpacks JUCE.
patches_stamp() {
    cat "$patches_dir"/*.patch | sha256sum | cut -c1-16
}

fetch_juce() {
    local stamp="$juce_dir/.complete-$(patches_stamp)"
    if [ -f "$stamp" ]; then
        say "JUCE $juce_version: present"
        return
    fi
    local work="$cache/apt-trixie"
    rm -rf "$work" "$juce_dir"
    mkdir -p "$work/lists/partial" "$work/archives/partial" "$work/debs" "$juce_dir"
    local mirror
    mirror=$(debian_mirror)
    echo "deb $mirror trixie main" > "$work/sources.list"
    local opts=(-o "Dir::Etc::sourcelist=$work/sources.list" -o "Dir::Etc::sourceparts=/nonexistent"
                -o "Dir::State::Lists=$work/lists" -o "Dir::Cache::archives=$work/archives"
                -o "APT::Get::List-Cleanup=0" -o "Debug::NoLocking=1")
    say "fetching JUCE $juce_version from $mirror (trixie)"
    apt-get "${opts[@]}" update -qq || die "apt-get update of the trixie lists failed"
    (cd "$work/debs" && apt-get "${opts[@]}" download \
        "juce-modules-source=$juce_version" "juce-modules-source-data=$juce_version") \
        || die "JUCE $juce_version is not available from $mirror; the build needs exactly this version"
    (cd "$work/debs" && sha256sum -c - <<SUMS) || die "JUCE packages failed their checksum"
a57ea8fd7b7c9e213b04737c8f28cee7a4fdb0930fce16dae28f822965a5872e  juce-modules-source_8.0.6+ds-2_amd64.deb
ecc4a578b6927a59b7805839a955697242a4848a66fbe9ac99c9405cb7df3b91  juce-modules-source-data_8.0.6+ds-2_all.deb
SUMS
    for deb in "$work"/debs/*.deb; do
        dpkg-deb -x "$deb" "$juce_dir"
    done
    rm -rf "$work"
    for p in "$patches_dir"/*.patch; do
        patch -d "$juce_dir" -p1 --binary --forward --quiet < "$p" || die "patch $(basename "$p") does not apply"
    done
    touch "$stamp"
    say "JUCE unpacked into $juce_dir"
}

# The page tests' npm packages, as the lock file pins them; none downloads a browser. The stamp
# names the lock file, so a changed lock installs again.
npm_packages() {
    local dir="$root/tests/page" stamp
    command -v npm > /dev/null || install_packages nodejs npm
    stamp="$dir/node_modules/.installed-$(sha256sum "$dir/package-lock.json" | cut -c1-16)"
    if [ -f "$stamp" ]; then
        say "npm packages: present"
        return
    fi
    say "installing the page tests' npm packages (npm ci)"
    (cd "$dir" && npm ci --ignore-scripts --no-audit --no-fund --loglevel=error) || die "npm ci in tests/page failed"
    touch "$stamp"
}

packages=("${build_packages[@]}")
for need in "$@"; do
    [ -n "${need_packages[$need]+set}" ] || die "unknown need '$need' (known: ${!need_packages[*]})"
    # shellcheck disable=SC2206  # the list is words, split on purpose
    packages+=(${need_packages[$need]})
done
install_packages "${packages[@]}"
fetch_juce
for need in "$@"; do
    [ "$need" != test ] || npm_packages
done
