#!/usr/bin/env bash
# Writes startup/status.order: the functions `corvale status` runs against a running daemon, in the
# order the linker is to lay them out (see startup/README.md). Run it again after changes to what
# status runs; a stale list costs page faults, never correctness. Needs root, valgrind and a build.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=$(realpath "${BUILD_DIR:-build}")
export CORVALE_BIN_DIR=$BUILD_DIR/bin PYTHONDONTWRITEBYTECODE=1
command -v valgrind >/dev/null || { echo "status_order.sh: needs valgrind" >&2; exit 1; }
exec python3 - <<'PY'
import os, re, subprocess, sys, tempfile
sys.path.insert(0, os.path.join(os.getcwd(), "tests", "e2e"))
from corvale_e2e import World

w = World()
try:
    w.start(lambda w: {"accounts": {}, "servers": []})
    home = w.new_home()
    corvale = str(w.client_cmd()[-1])
    out = os.path.join(tempfile.mkdtemp(), "callgrind.out")
    subprocess.run(["nsenter", "-t", str(w.daemon.proc.pid), "-m", "-n", "valgrind", "--tool=callgrind",
                    "--demangle=no", f"--callgrind-out-file={out}", corvale, "status"],
                   env=w.client_env(home), check=True, capture_output=True)
finally:
    w.close()

# Function names of the program itself, in the order callgrind first met them; names are
# compressed as "(id) name" on first use and "(id)" after.
objects, functions, order = {}, {}, []
current = called = None
for line in open(out):
    m = re.match(r"^(ob|cob|fn|cfn)=\((\d+)\)(?: (.*))?$", line.rstrip("\n"))
    if not m:
        continue
    kind, key, name = m.groups()
    if kind in ("ob", "cob"):
        objects.setdefault(key, name)
        if kind == "ob":
            current = objects[key]
        else:
            called = objects[key]
        continue
    functions.setdefault(key, name)
    owner = current if kind == "fn" else (called or current)
    if kind == "cfn":
        called = None
    name = re.sub(r"'\d+$", "", functions[key])  # callgrind's mark for a recursion level
    if owner == corvale and not name.startswith("0x") and name not in order:
        order.append(name)
with open("startup/status.order", "w") as f:
    f.write("".join(n + "\n" for n in order))
print(f"startup/status.order: {len(order)} functions")
PY
