#!/usr/bin/env bash
# SPDX-License-Identifier: AGPL-3.0-or-later
# One command for a newcomer: installs what is needed, builds Quillon.vst3, Quillon.lv2 and the
# live app beside them, installs them and the factory presets into ~/.vst3 and ~/.lv2 (the app
# into ~/.local/bin, with its desktop entry and icon) and renders the demo through
# the VST3 build with the project's own headless host (arguments go to quillon-render:
# --format lv2 renders through the LV2 build).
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
# The factory presets, where hosts list them: VST3 hosts by file in the plug-in's preset folder,
# where DAWs also save the user's own presets, so only files of the factory's names are
# replaced; LV2 hosts from a preset bundle of ours beside the plug-in.
presets="$root/build/presets"
vst3_presets="$HOME/.vst3/presets/Orvane Sound/Quillon"
mkdir -p "$vst3_presets"
cp "$presets/vst3/presets/Orvane Sound/Quillon/"*.vstpreset "$vst3_presets/"
echo "Installed the factory presets into $vst3_presets"
install_bundle "$presets/lv2/Quillon-Factory-Presets.lv2" "$HOME/.lv2"
# The live app, where the desktop's menu finds it.
install -D -m 0755 "$artefacts/Standalone/quillon" "$HOME/.local/bin/quillon"
install -D -m 0644 "$root/resources/quillon.desktop" "$HOME/.local/share/applications/quillon.desktop"
install -D -m 0644 "$root/resources/quillon.png" "$HOME/.local/share/icons/hicolor/256x256/apps/quillon.png"
echo "Installed the live app into $HOME/.local/bin/quillon (the desktop entry Quillon; docs/live.md)"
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
