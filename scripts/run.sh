#!/usr/bin/env bash
# One command for a newcomer: installs what is needed, builds Quillon.vst3 and Quillon.lv2,
# installs them into ~/.vst3 and ~/.lv2 and renders the demo through the VST3 build with the
# project's own headless host (arguments go to quillon-render: --format lv2 renders through
# the LV2 build).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/build.sh"

install_bundle() {
    mkdir -p "$2"
    rm -rf "$2/$(basename "$1")"
    cp -r "$1" "$2/"
    echo "Installed $2/$(basename "$1")"
}
artefacts="$root/build/plugin/Quillon_artefacts/Release"
install_bundle "$artefacts/VST3/Quillon.vst3" "$HOME/.vst3"
install_bundle "$artefacts/LV2/Quillon.lv2" "$HOME/.lv2"
echo

# The installed bundle of the format asked for.
format=vst3
for arg in "$@"; do
    [ "${previous:-}" = --format ] && format="$arg"
    previous="$arg"
done
if [ "$format" = lv2 ]; then
    plugin="$HOME/.lv2/Quillon.lv2"
else
    plugin="$HOME/.vst3/Quillon.vst3"
fi
"$root/build/tools/quillon-render/quillon-render" --plugin "$plugin" "$@"
