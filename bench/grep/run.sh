#!/usr/bin/env bash
# grep and glob over a tree of tens of thousands of files, beside ripgrep
# (one thread and all threads) and fd on the same tree and queries.
#   BUILD=<build dir> bench/grep/run.sh
set -euo pipefail
DRIVER="$BUILD/bench/grep/bench_search_tools"
TREE="$BUILD/bench-tree"
COPIES="${COPIES:-24}"

# The references: ripgrep and fd, from Debian's packages.
if ! command -v rg >/dev/null || ! command -v fdfind >/dev/null; then
  SUDO=""; [ "$(id -u)" -eq 0 ] || SUDO=sudo
  $SUDO apt-get install -y -qq --no-install-recommends ripgrep fd-find >/dev/null
fi

# The tree: copies of the C++ and Python headers (hard links where the file
# system allows), a git repository with a .gitignore.
if [ ! -f "$TREE/.ready" ]; then
  rm -rf "$TREE"
  mkdir -p "$TREE"
  py=$(ls -d /usr/include/python3* | head -1)
  for i in $(seq 1 "$COPIES"); do
    mkdir -p "$TREE/copy$i"
    cp -al /usr/include/c++ "$TREE/copy$i/c++" 2>/dev/null || cp -a /usr/include/c++ "$TREE/copy$i/c++"
    cp -al "$py" "$TREE/copy$i/python" 2>/dev/null || cp -a "$py" "$TREE/copy$i/python"
  done
  git init -q "$TREE"
  printf '*.tcc\nprofile/\n' > "$TREE/.gitignore"
  touch "$TREE/.ready"
fi
echo "tree: $(find "$TREE" -type f -not -path '*/.git/*' | wc -l) files under $TREE"

python3 - "$DRIVER" "$TREE" <<'PY'
import json, statistics, subprocess, sys, time

driver, tree = sys.argv[1], sys.argv[2]

def timed(cmd, runs=5):
    subprocess.run(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)  # warm the caches
    times = []
    for _ in range(runs):
        start = time.perf_counter()
        subprocess.run(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=False)
        times.append(time.perf_counter() - start)
    return statistics.median(times)

def ours(tool, args):
    return [driver, tool, tree, json.dumps(args)]

def summary(cmd):
    out = subprocess.run(cmd, capture_output=True, text=True).stdout.strip().splitlines()
    return out[-1] if out else ""

greps = [
    ("literal", {"pattern": "FIXME"}, ["FIXME"]),
    ("case-insensitive", {"pattern": "Cpp_Lib_Ranges", "-i": True}, ["-i", "Cpp_Lib_Ranges"]),
    ("regex", {"pattern": r"unique_ptr<\w+>"}, [r"unique_ptr<\w+>"]),
    ("file filter", {"pattern": "PyObject_GC", "glob": "*.{h,hpp}"}, ["-g", "*.{h,hpp}", "PyObject_GC"]),
    ("no match", {"pattern": "qavo_never_there"}, ["qavo_never_there"]),
]
print(f"{'grep query':<18} {'ours':>8} {'rg -j1':>8} {'rg':>8} {'ours/rg -j1':>12} {'ours/rg':>8}")
for name, args, rg_args in greps:
    rg = ["rg", "--hidden", "--no-heading", "-n"] + rg_args + [tree]
    t_ours = timed(ours("grep", args))
    t_rg1 = timed(["rg", "-j1"] + rg[1:])
    t_rg = timed(rg)
    print(f"{name:<18} {t_ours*1000:7.0f}ms {t_rg1*1000:7.0f}ms {t_rg*1000:7.0f}ms {t_ours/t_rg1:12.2f} {t_ours/t_rg:8.2f}")
    print(f"{'':<18} ours: {summary(ours('grep', args))}; rg: "
          f"{len(subprocess.run(rg, capture_output=True, text=True).stdout.splitlines())} lines")

globs = [
    ("all headers", {"pattern": "**/*.h"}, ["-g", "*.h", tree]),
    ("one directory", {"pattern": "copy1/c++/*/bits/*.h"}, ["-p", "-g", "**/copy1/c++/*/bits/*.h", tree]),
]
print()
print(f"{'glob query':<18} {'ours':>8} {'fd -j1':>8} {'fd':>8} {'ours/fd -j1':>12} {'ours/fd':>8}")
for name, args, fd_args in globs:
    fd = ["fdfind", "-u", "-L"] + fd_args
    t_ours = timed(ours("glob", args))
    t_fd1 = timed(["fdfind", "-j1"] + fd[1:])
    t_fd = timed(fd)
    print(f"{name:<18} {t_ours*1000:7.0f}ms {t_fd1*1000:7.0f}ms {t_fd*1000:7.0f}ms {t_ours/t_fd1:12.2f} {t_ours/t_fd:8.2f}")
    print(f"{'':<18} ours: {summary(ours('glob', args))}; fd: "
          f"{len(subprocess.run(fd, capture_output=True, text=True).stdout.splitlines())} paths")
PY
