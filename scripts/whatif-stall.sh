#!/usr/bin/env bash
# Measures how long the control panel's event loop can stall while "Try on recent mail" runs:
# the Filter page's button tries a typed phrase on 200 messages of the mailbox sandbox, and
# the result dialog is built and shown, while a 10 ms timer watches the loop. Prints the
# longest gap between two turns of the loop for each run, beside the longest gap a thread that
# only sleeps 10 ms at a time saw meanwhile (what the machine's own load costs any thread).
# Usage: scripts/whatif-stall.sh [runs]   (default 3)
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${1:-3}
cmake -S . -B build -G Ninja >/dev/null
cmake --build build --target WhatIfPagesTest sorvanta-sandbox >/dev/null
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg 2>/dev/null || echo unknown)"
for run in $(seq 1 "$runs"); do
    out=$(QT_QPA_PLATFORM=offscreen build/tests/WhatIfPagesTest \
        eventLoopGapsWhileTwoHundredMessagesAreTried 2>&1) || { echo "$out" >&2; exit 1; }
    figure=$(sed -n 's/.*longest event-loop stall while 200 messages were tried: \(.*\)/\1/p' <<<"$out")
    echo "run $run: longest gap ${figure}"
done
