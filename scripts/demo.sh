#!/usr/bin/env bash
# The Sorvanta demo: installs what is needed, builds, starts the local mailbox sandbox with a
# demo team and a slow stream of customer mail, signs in against it and runs the engine live.
# Watch the activity lines below; Ctrl-C stops everything.
#
# The demo's data directory is demo-data/ (override with SORVANTA_DEMO_DIR). To look at it in
# the control panel meanwhile: SORVANTA_DATA_DIR=demo-data build/sorvanta
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

scripts/setup.sh
cmake -S . -B build -G Ninja >/dev/null
cmake --build build --target sorvanta sorvanta-sandbox sorvanta-lease-server

data="${SORVANTA_DEMO_DIR:-$root/demo-data}"
work=$(mktemp -d)
mkdir -p "$data/logs"
sandbox_pid=""
engine_pid=""
lease_pid=""

cleanup() {
    trap - INT TERM EXIT
    if [ -n "$engine_pid" ] && kill -0 "$engine_pid" 2>/dev/null; then
        kill -TERM "$engine_pid" 2>/dev/null || true
        wait "$engine_pid" 2>/dev/null || true
    fi
    if [ -n "$lease_pid" ] && kill -0 "$lease_pid" 2>/dev/null; then
        kill -TERM "$lease_pid" 2>/dev/null || true
        wait "$lease_pid" 2>/dev/null || true
    fi
    if [ -n "$sandbox_pid" ] && kill -0 "$sandbox_pid" 2>/dev/null; then
        kill -TERM "$sandbox_pid" 2>/dev/null || true
        wait "$sandbox_pid" 2>/dev/null || true
    fi
    rm -rf "$work"
    echo
    echo "Demo stopped. Activity log: $data/logs/sorvanta.log.jsonl"
}
trap cleanup INT TERM EXIT

setsid build/sorvanta-sandbox --tls --demo --auto-approve --demo-interval "${DEMO_INTERVAL:-6}" \
    --cert-dir "$work" --port-file "$work/port" > "$work/sandbox.log" 2>&1 &
sandbox_pid=$!
for _ in $(seq 1 100); do
    [ -s "$work/port" ] && break
    sleep 0.1
done
if [ ! -s "$work/port" ]; then
    cat "$work/sandbox.log" >&2
    echo "The sandbox did not start." >&2
    exit 1
fi
port=$(tr -d '\n' < "$work/port")

# The routing lease service on loopback (leases and its log in demo-data/lease/); the processes
# started below, and a control panel started from them, claim the inbox's lease there.
mkdir -p "$data/lease"
# In a session of its own, so Ctrl-C in the terminal reaches only this script and the panel:
# the service must outlive the panel, which releases the lease as it stops.
setsid build/sorvanta-lease-server --listen 127.0.0.1:8440 --data-dir "$data/lease" --port-file "$work/lease-port" \
    >> "$data/lease/server.log" 2>&1 &
lease_pid=$!
for _ in $(seq 1 100); do
    [ -s "$work/lease-port" ] && break
    sleep 0.1
done
if [ ! -s "$work/lease-port" ]; then
    tail -n 5 "$data/lease/server.log" >&2
    echo "The lease service did not start (is 127.0.0.1:8440 in use?)." >&2
    exit 1
fi
export SORVANTA_LEASE_URL="http://127.0.0.1:8440/api/router-lock"

# A demo team: three people with their dots, a special rule for billing, a filter for
# newsletters, and the customer address taken from web-form mail. Written afresh each run;
# earlier state and logs of the demo folder are kept.
cat > "$data/config.json" <<JSON
{
  "mode": "live",
  "azure": {"client_id": "demo-client", "tenant_id": "demo-tenant"},
  "shared_inbox": "support@sandbox.test",
  "sleep_seconds": 2,
  "dry_run": false,
  "move_to_allocated": true,
  "master_control": {"enabled": false, "days": ["mon", "tue", "wed", "thu", "fri"], "start": "09:00", "end": "17:30"},
  "people": {
    "ana": {"name": "Ana Lima", "email": "ana@sandbox.test", "availability": "active", "active": true, "dot": "\ud83d\udd34"},
    "ben": {"name": "Ben Okafor", "email": "ben@sandbox.test", "availability": "active", "active": true, "dot": "\ud83d\udd35"},
    "chloe": {"name": "Chloe Martin", "email": "chloe@sandbox.test", "availability": "active", "active": true, "dot": "\ud83d\udfe2"}
  },
  "extract_sticky": {"enabled": true, "only_if_sender_contains": ["forms@webshop.example"]},
  "rules": [
    {"type": "filter", "name": "Newsletters", "enabled": true, "phrases": ["newsletter"], "prefix": "[NEWS] ", "forward_to": []},
    {"type": "special", "name": "Billing", "enabled": true, "keywords": ["invoice", "refund"], "route_mode": "single", "target": "ben", "special_only_members": []},
    {"type": "direct_override"},
    {"type": "sticky_thread", "ttl_hours": 48, "enabled": true},
    {"type": "round_robin"}
  ]
}
JSON

echo "Sandbox on https://127.0.0.1:$port — demo team: Ana Lima, Ben Okafor, Chloe Martin (support@sandbox.test)"
echo "Engine output follows; customer mail arrives every few seconds. Press Ctrl-C to stop."
echo

# The engine writes to its usual output log; the terminal shows it as it grows, with the
# sandbox's story lines ("demo: ...") between them.
touch "$data/logs/router_errors.log"
tail -n 0 -f "$data/logs/router_errors.log" --pid=$$ | grep --line-buffered -v '^Decision: ' &
tail -n +1 -f "$work/sandbox.log" --pid=$$ 2>/dev/null | grep --line-buffered '^demo:' &
export SORVANTA_GRAPH_URL="https://127.0.0.1:$port/v1.0" SORVANTA_LOGIN_URL="https://127.0.0.1:$port" \
    SORVANTA_CA_BUNDLE="$work/sandbox-cert.pem"
if [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ] && [ -z "${DEMO_NO_PANEL:-}" ]; then
    # With a display the control panel runs the engine: "Start" claims the lease and routes.
    # Ctrl-C (or closing the window) stops the engine and releases the lease.
    echo "The control panel opens on the demo data; press Start to route (DEMO_NO_PANEL=1 skips it)."
    echo "A second panel, as if on another computer (its Start must be refused):"
    echo "  cp -a '$data' /tmp/sorvanta-copy && rm /tmp/sorvanta-copy/router_instance_id.txt"
    echo "  SORVANTA_DATA_DIR=/tmp/sorvanta-copy SORVANTA_LEASE_URL=$SORVANTA_LEASE_URL \\"
    echo "    SORVANTA_GRAPH_URL=$SORVANTA_GRAPH_URL SORVANTA_LOGIN_URL=$SORVANTA_LOGIN_URL \\"
    echo "    SORVANTA_CA_BUNDLE=$SORVANTA_CA_BUNDLE build/sorvanta"
    SORVANTA_DATA_DIR="$data" build/sorvanta &
else
    SORVANTA_DATA_DIR="$data" SORVANTA_RUN_ENGINE=1 SORVANTA_OK=1 \
        build/sorvanta >> "$data/logs/router_errors.log" 2>&1 &
fi
engine_pid=$!
wait "$engine_pid" || true
