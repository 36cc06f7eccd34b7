"""The same record through Python's own json module: json.loads of the
stored text and json.dumps of the loaded object in the store's layout
(two-space indent), medians of five, in milliseconds."""

import json
import statistics
import sys
import time


def median_ms(fn, runs: int = 5) -> float:
    times = []
    for _ in range(runs):
        start = time.perf_counter()
        fn()
        times.append((time.perf_counter() - start) * 1000)
    return statistics.median(times)


def main() -> None:
    with open(sys.argv[1], encoding="utf-8") as f:
        text = f.read()
    record = json.loads(text)
    loads = median_ms(lambda: json.loads(text))
    dumps = median_ms(lambda: json.dumps(record, indent=2, ensure_ascii=False))
    print(f"{loads:.3f} {dumps:.3f}")


if __name__ == "__main__":
    main()
