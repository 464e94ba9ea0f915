#!/usr/bin/env bash
# Renders the preview (activity panel and shared widgets on the sample data directory) under a
# virtual X server and writes PNG files to screenshots/. Uses the fonts the setup script installs.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

scripts/setup.sh
cmake -S . -B build -G Ninja >/dev/null
cmake --build build --target sorvanta-preview

out="$root/screenshots"
mkdir -p "$out"
export QT_QPA_PLATFORM=xcb
# Text rendered without hinting differences between machines.
export QT_ENABLE_HIGHDPI_SCALING=0

shoot() {
    local view=$1 file=$2 size=${3:-1460x980}
    xvfb-run -a -s "-screen 0 1920x1200x24" \
        "$root/build/sorvanta-preview" --view "$view" --size "$size" --screenshot "$out/$file"
}

shoot panel activity-panel.png
shoot detail activity-detail.png
shoot gallery widget-gallery.png 1100x900
shoot popup info-popup.png 1100x900
shoot both preview.png
# The main window: every header state, its boxes and the schedule dialog (once more at scale 2).
cmake --build build --target MainWindowScreenshotTest
SORVANTA_SCREENSHOT_DIR="$out/main-window" xvfb-run -a -s "-screen 0 2200x1300x24" \
    "$root/build/tests/MainWindowScreenshotTest" > /dev/null
SORVANTA_SCREENSHOT_DIR="$out/main-window" QT_ENABLE_HIGHDPI_SCALING=1 QT_SCALE_FACTOR=2 \
    xvfb-run -a -s "-screen 0 2200x1300x24" "$root/build/tests/MainWindowScreenshotTest" scheduleDialog pages > /dev/null

# The setup wizard walked against the mailbox sandbox (its Qt Test writes the PNG files).
cmake --build build --target WizardWindowTest sorvanta sorvanta-sandbox
SORVANTA_SCREENSHOT_DIR="$out" xvfb-run -a -s "-screen 0 1920x1200x24" \
    "$root/build/tests/WizardWindowTest" screenshots >/dev/null
SORVANTA_SCREENSHOT_DIR="$out" QT_SCALE_FACTOR=2 xvfb-run -a -s "-screen 0 2400x1600x24" \
    "$root/build/tests/WizardWindowTest" screenshots >/dev/null
# "Try on recent mail" against the mailbox sandbox: the Filter page with its button, the
# progress window and the result dialog, at scale 1 and 2 (the Qt Tests write the PNG files).
cmake --build build --target WhatIfPagesTest WhatIfButtonTest sorvanta-sandbox
for scale in 1 2; do
    SORVANTA_SCREENSHOT_DIR="$out/what-if" QT_ENABLE_HIGHDPI_SCALING=1 QT_SCALE_FACTOR=$scale \
        xvfb-run -a -s "-screen 0 2400x1600x24" "$root/build/tests/WhatIfPagesTest" \
        filterPageTriesThePhraseTypedButNotAdded filterPageProgressAndCancel >/dev/null
    SORVANTA_SCREENSHOT_DIR="$out" QT_ENABLE_HIGHDPI_SCALING=1 QT_SCALE_FACTOR=$scale \
        xvfb-run -a -s "-screen 0 2400x1600x24" "$root/build/tests/WhatIfButtonTest" >/dev/null
done
echo "screenshots in $out"
