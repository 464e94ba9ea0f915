#!/usr/bin/env bash
# Measures how long the setup wizard's event loop can stall: walks the wizard against the mailbox
# sandbox with every request answered 3 s late while a 10 ms timer watches the loop, and prints
# the longest gap between two turns of the loop for each run. On Linux each long gap is split
# into the time the GUI thread ran and the time it was ready but waited for a processor (load
# of other programs on the machine); the remainder it slept or waited for a lock or the disk.
# Beside it stands the longest gap a thread that only sleeps 10 ms at a time saw meanwhile: what
# the machine itself costs a thread, whatever it runs.
# Usage: scripts/wizard-stall.sh [runs]   (default 3; set SORVANTA_STALL_NICE=-10 as root to
# take most of the machine's other load out of the figure)
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${1:-3}
cmake -S . -B build -G Ninja >/dev/null
cmake --build build --target WizardWindowTest sorvanta-sandbox >/dev/null
prefix=()
if [ -n "${SORVANTA_STALL_NICE:-}" ]; then
    prefix=(nice -n "$SORVANTA_STALL_NICE")
fi
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg 2>/dev/null || echo unknown)"
for run in $(seq 1 "$runs"); do
    out=$(QT_QPA_PLATFORM=offscreen "${prefix[@]}" build/tests/WizardWindowTest \
        slow_service_never_freezes_the_window 2>&1) || { echo "$out" >&2; exit 1; }
    longest=$(sed -n 's/.*longest event-loop stall[^:]*: \([0-9]*\) ms.*/\1/p' <<<"$out")
    split=$(sed -n 's/.*longest gap: \(.*\)/\1/p' <<<"$out")
    echo "run $run: longest gap ${longest} ms (${split})"
done
