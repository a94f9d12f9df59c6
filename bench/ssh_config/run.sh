#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# `validate --ssh-config` of 10,000 servers completed by a 2,000-line ssh_config, beside
# `validate` of the same fleet written out in HCL. Usage: run.sh [TOLVAR] (default build/tolvar).
# Prints the best of 5 CPU times (user + system) of each, and their ratio.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
tolvar=${1:-$root/build/tolvar}
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
/usr/bin/python3 - "$dir" <<'PY'
import sys
d, n = sys.argv[1], 10000
with open(f"{d}/plain.hcl", "w") as f:
    for i in range(n):
        f.write(f'server "h{i}" {{\n  host = "h{i}"\n  port = 22\n  user = "ops"\n'
                f'  key_file = "~/.ssh/id_ed25519"\n  jump = "bastion"\n}}\n')
    f.write('server "bastion" {\n  host = "203.0.113.1"\n  user = "ops"\n  key_file = "k"\n}\n')
    f.write('action "a" {\n  command = "true"\n}\n')
with open(f"{d}/open.hcl", "w") as f:
    f.writelines(f'server "h{i}" {{}}\n' for i in range(n))
    f.write('action "a" {\n  command = "true"\n}\n')
with open(f"{d}/ssh_config", "w") as f:
    for b in range(499):  # 1,996 lines of blocks that match none of the servers
        f.write(f"Host grp{b}-*\n  HostName 10.9.{b // 250}.{b % 250}\n  Port 2200\n  User g{b}\n")
    f.write("Host * !bastion\n  ProxyJump bastion\nHost *\n  User ops\n"
            "  IdentityFile ~/.ssh/id_ed25519\n")
PY
best() {
  local best=
  for _ in 1 2 3 4 5; do
    /usr/bin/time -o "$dir/time" -f "%U %S" "$@" >/dev/null 2>&1
    t=$(awk '{print $1 + $2}' "$dir/time")
    best=$(printf '%s\n%s\n' "$t" "${best:-$t}" | sort -g | head -1)
  done
  echo "$best"
}
plain=$(best "$tolvar" validate "$dir/plain.hcl")
open=$(best "$tolvar" validate "--ssh-config=$dir/ssh_config" "$dir/open.hcl")
echo "validate, fleet in HCL:           ${plain} s"
echo "validate --ssh-config, 2,001 lines: ${open} s"
awk -v a="$open" -v b="$plain" 'BEGIN { printf "ratio: %.2fx\n", a / b }'
