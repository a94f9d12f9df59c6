#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# Builds the SSH layer optimised, starts a throw-away sshd on 127.0.0.1 and measures
#   1. N (default 200) parallel connections each running `true`: client CPU and peak RSS;
#   2. MB (default 200) megabytes of stdout from one command: our MB/s and peak RSS, and the
#      OpenSSH client's MB/s on the same server for comparison.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
n=${1:-200}
mb=${2:-200}
build=${BUILD_DIR:-$root/build-ssh-bench}
work=$(mktemp -d)
cleanup() {
  /usr/bin/python3 "$root/tests/support/sshd.py" stop --dir "$work/sshd" || true
  rm -rf "$work"
}
trap cleanup EXIT

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
ninja -C "$build" tolvar_ssh tolvar_base >/dev/null
g++ -std=c++20 -O2 -DNDEBUG -I"$root/src" "$here/driver.cpp" \
  "$build/src/ssh/libtolvar_ssh.a" "$build/src/base/libtolvar_base.a" \
  -lssh -lcrypto -lanl -lfmt -lutf8proc -pthread -o "$work/driver"

info=$(/usr/bin/python3 "$root/tests/support/sshd.py" start --dir "$work/sshd")
field() { echo "$info" | /usr/bin/python3 -c "import json,sys; print(json.load(sys.stdin)['$1'])"; }
port=$(field port)
user=$(field user)
key=$(field client_key)
export HOME="$(field home)"
ulimit -n 8192 2>/dev/null || true

echo "== $n parallel connections running true"
"$work/driver" parallel "$n" "$port" "$user" "$key"

bytes=$((mb * 1000000))
echo "== $mb MB of stdout, tolvar's SSH layer"
"$work/driver" capture "$bytes" "$port" "$user" "$key"
echo "== $mb MB of stdout, OpenSSH client (aes128-gcm, output to /dev/null)"
start=$(date +%s.%N)
ssh -q -o BatchMode=yes -o UserKnownHostsFile="$HOME/.ssh/known_hosts" -o Ciphers=aes128-gcm@openssh.com \
  -i "$key" -p "$port" "$user@127.0.0.1" "head -c $bytes /dev/zero" >/dev/null
end=$(date +%s.%N)
echo "$start $end $mb" | awk '{printf "OpenSSH: %.1f MB/s (%.2f s, connect included)\n", $3/($2-$1), $2-$1}'
