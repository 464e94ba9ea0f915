#!/usr/bin/env bash
# First run of Sorvanta without a Microsoft tenant: starts the local mailbox sandbox over TLS and
# the program on a new, empty data directory, so the setup wizard opens. Walk it with the sample
# IDs printed below; "Open sign-in page" opens the sandbox's own sign-in page, where you type the
# code. After "Finish" the control panel opens on the same data directory (in Test mode).
# Press Enter here (or Ctrl-C) to stop the sandbox when you are done.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

scripts/setup.sh
cmake -S . -B build -G Ninja >/dev/null
cmake --build build --target sorvanta sorvanta-sandbox

work=$(mktemp -d)
data="${SORVANTA_WIZARD_DIR:-$(mktemp -d "${TMPDIR:-/tmp}/sorvanta-wizard.XXXXXX")}"
sandbox_pid=""

cleanup() {
    trap - INT TERM EXIT
    if [ -n "$sandbox_pid" ] && kill -0 "$sandbox_pid" 2>/dev/null; then
        kill -TERM "$sandbox_pid" 2>/dev/null || true
        wait "$sandbox_pid" 2>/dev/null || true
    fi
    rm -rf "$work"
    echo "Sandbox stopped. The wizard's data directory stays in $data"
}
trap cleanup INT TERM EXIT

build/sorvanta-sandbox --tls --cert-dir "$work" --port-file "$work/port" > "$work/sandbox.log" 2>&1 &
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

export SORVANTA_DATA_DIR="$data"
export SORVANTA_GRAPH_URL="https://127.0.0.1:$port/v1.0"
export SORVANTA_LOGIN_URL="https://127.0.0.1:$port"
export SORVANTA_CA_BUNDLE="$work/sandbox-cert.pem"

cat <<TEXT

Sorvanta setup against the mailbox sandbox (https://127.0.0.1:$port)
  Data directory:          $data (empty: the setup wizard opens)
  Application (client) ID: 11111111-2222-3333-4444-555555555555
  Directory (tenant) ID:   aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee
  Sign in:                 type the code on the sandbox page that opens (https://127.0.0.1:$port/devicelogin);
                           you are signed in as alex@sandbox.test (your browser warns about the
                           sandbox's own certificate: accept it for this page)
  Inbox to pick:           support@sandbox.test (type it under "Enter a different inbox")
  Team:                    any names, e.g. Ana Lima, ana@sandbox.test

TEXT

"$root/build/sorvanta" || true

if [ -f "$data/config.json" ]; then
    echo
    echo "The wizard wrote $data/config.json; checking it:"
    "$root/build/sorvanta" check-config || true
    echo
    echo "The control panel runs on the same data directory. Press Enter to stop the sandbox."
    read -r _ || true
else
    echo "The wizard was closed before Finish; nothing was written."
fi
