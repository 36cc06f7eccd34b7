#!/usr/bin/env bash
# Redaction of a tool output with the default provider's built-in patterns,
# beside Python's re running the same patterns in the same order on the same
# text (each figure the median of several runs, the outputs compared).
# Goals: at least 5x faster than re on 1 MB; 10 MB costs about 10x 1 MB.
#   BUILD=<build dir> bench/redaction/run.sh
set -euo pipefail
DRIVER="$BUILD/bench/redaction/bench_redaction"
WORK="$BUILD/bench-redaction"
mkdir -p "$WORK"

python3 - "$DRIVER" "$WORK" <<'PY'
import json, random, re, statistics, subprocess, sys, time

driver, work = sys.argv[1], sys.argv[2]

# The built-in table in the provider's order (phone last).
PATTERNS = [
    (r"\b\d{3}-\d{2}-\d{4}\b", "REDACTED:SSN"),
    (r"\b[a-zA-Z0-9._%+-]+@[a-zA-Z0-9.-]+\.[a-zA-Z]{2,}\b", "REDACTED:EMAIL"),
    (r"\b(?:sk|pk)[-_][a-zA-Z0-9]{20,}\b", "REDACTED:API_KEY"),
    (r"\b\d{4}[-\s]?\d{4}[-\s]?\d{4}[-\s]?\d{4}\b", "REDACTED:CC"),
    (r"\bAKIA[A-Z0-9]{16}\b", "REDACTED:AWS_KEY"),
    (r"\bgh[pousr]_[a-zA-Z0-9]{36,}\b", "REDACTED:GITHUB_TOKEN"),
    (r"\beyJ[a-zA-Z0-9_-]+\.eyJ[a-zA-Z0-9_-]+\.[a-zA-Z0-9_-]+\b", "REDACTED:JWT"),
    (r"(?:\+\d{1,3}[-.\s]?)?\(?\d{3}\)?[-.\s]?\d{3}[-.\s]?\d{4}\b", "REDACTED:PHONE"),
]
COMPILED = [(re.compile(p), "[" + label + "]") for p, label in PATTERNS]

def tool_output(size, seed=7):
    """Build log, code and listing lines with a sensitive value every ~25 lines."""
    rnd = random.Random(seed)
    words = ["build", "test", "src/agent/loop.cpp", "warning:", "unused", "variable", "return", "0x7ffd",
             "std::vector<int>", "ok", "passed", "def", "main()", "user", "config.json", "{", "}", "=>", "42"]
    secrets = [lambda: f"{rnd.randint(100, 999)}-{rnd.randint(10, 99)}-{rnd.randint(1000, 9999)}",
               lambda: f"dev{rnd.randint(1, 999)}@example.org",
               lambda: "sk-" + "".join(rnd.choice("abcdefghijklmnopqrstuvwxyz0123456789") for _ in range(32)),
               lambda: " ".join(str(rnd.randint(1000, 9999)) for _ in range(4)),
               lambda: "AKIA" + "".join(rnd.choice("ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789") for _ in range(16)),
               lambda: f"({rnd.randint(200, 999)}) {rnd.randint(200, 999)}-{rnd.randint(1000, 9999)}",
               lambda: str(rnd.randint(1_600_000_000, 1_800_000_000))]
    lines, n = [], 0
    while n < size:
        line = " ".join(rnd.choice(words) for _ in range(rnd.randint(4, 14)))
        if rnd.random() < 0.04:
            line += " " + rnd.choice(secrets)()
        lines.append(line)
        n += len(line) + 1
    return ("\n".join(lines) + "\n")[:size]

def reference(text):
    for rx, label in COMPILED:
        text = rx.sub(label, text)
    return text

def timed_ref(text, runs):
    out, times = None, []
    for _ in range(runs):
        start = time.perf_counter()
        out = reference(text)
        times.append(time.perf_counter() - start)
    return statistics.median(times) * 1000, out

def ours(path, runs):
    res = subprocess.run([driver, path, str(runs), path + ".out"], capture_output=True, text=True, check=True)
    with open(path + ".out", encoding="utf-8") as f:
        return json.loads(res.stdout)["median_ms"], f.read()

print(f"{'text':<8} {'ours':>10} {'python re':>11} {'re/ours':>8}  outputs")
figures = {}
for mb, runs in [(1, 15), (10, 7)]:
    text = tool_output(mb * 1_000_000)
    path = f"{work}/output_{mb}mb.txt"
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)
    t_ours, out_ours = ours(path, runs)
    t_ref, out_ref = timed_ref(text, 3 if mb > 1 else runs)
    same = "same" if out_ours == out_ref else "DIFFER"
    figures[mb] = (t_ours, t_ref)
    print(f"{mb:>2} MB    {t_ours:8.1f}ms {t_ref:9.1f}ms {t_ref / t_ours:8.2f}  {same}")

def goal(ok):
    return "goal met" if ok else "goal NOT met"
speedup = figures[1][1] / figures[1][0]
growth = figures[10][0] / figures[1][0]
print(f"1 MB: {speedup:.1f}x faster than re; {goal(speedup >= 5)} (>= 5x)")
print(f"10 MB / 1 MB: ours {growth:.1f}x, re {figures[10][1] / figures[1][1]:.1f}x; "
      f"{goal(7 <= growth <= 13)} (about 10x)")
PY
