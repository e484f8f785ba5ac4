"""Stands in for the system browser: appends each URL it is asked to open to a log.

Usage (from the .desktop file): browser_recorder.py LOG URL...
One JSON object a line: {"url": ..., "time": ...}.
"""

import fcntl
import json
import sys
import time


def main() -> int:
    log, urls = sys.argv[1], sys.argv[2:]
    with open(log, "a", encoding="utf-8") as f:
        fcntl.flock(f, fcntl.LOCK_EX)
        for url in urls:
            f.write(json.dumps({"url": url, "time": time.time()}, ensure_ascii=False) + "\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
