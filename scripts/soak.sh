#!/usr/bin/env bash
# The soak: the engine against the mailbox sandbox for several minutes, with customer mail in
# waves, a share of all Graph requests failing at random and the engine killed and restarted;
# then every message must have been routed or forwarded exactly once (README, "The soak").
#
#   scripts/soak.sh [--seed N] [--messages N] [--faults PERCENT] [--kills N] [--minutes M]
#
# Defaults: a random seed, 1500 messages over 7 minutes, 10 % of Graph requests failing, two
# kills. The seed is printed first and last; --seed N replays the same mail, hand-backs, kill
# moments and sequence of failure draws.
set -euo pipefail
cd "$(dirname "$0")/.."

seed=""
messages=1500
faults=10
kills=2
minutes=7
while [ $# -gt 0 ]; do
    case "$1" in
        --seed) seed=$2; shift 2 ;;
        --messages) messages=$2; shift 2 ;;
        --faults) faults=$2; shift 2 ;;
        --kills) kills=$2; shift 2 ;;
        --minutes) minutes=$2; shift 2 ;;
        -h | --help) sed -n '2,10p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
        *) echo "unknown option $1 (see --help)" >&2; exit 2 ;;
    esac
done
if [ -z "$seed" ]; then
    seed=$(( $(od -An -N4 -tu4 /dev/urandom) % 1000000 ))
fi
echo "Soak seed: $seed"

scripts/setup.sh
cmake -S . -B build -G Ninja >/dev/null
cmake --build build --target engine_tests sorvanta sorvanta-sandbox

status=0
SORVANTA_SOAK=1 SORVANTA_SOAK_SEED="$seed" SORVANTA_SOAK_MESSAGES="$messages" SORVANTA_SOAK_FAULTS="$faults" \
    SORVANTA_SOAK_KILLS="$kills" SORVANTA_SOAK_MINUTES="$minutes" \
    build/tests/engine_tests --gtest_filter='SoakTest.*' --gtest_color=no || status=$?
if [ "$status" -eq 0 ]; then
    echo "Soak seed $seed: passed"
else
    echo "Soak seed $seed: FAILED (replay with scripts/soak.sh --seed $seed)"
fi
exit "$status"
