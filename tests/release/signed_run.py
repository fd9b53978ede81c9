#!/usr/bin/env python3
"""Runs a signed kivstop.exe once under Wine, to show that signing left a working program.

    signed_run.py KIVSTOP_EXE

Boots a throw-away, headless Wine prefix (the end-to-end suite's own way), copies the
executable into a folder in it, runs it once and checks that it exits with status 0 and that
standard error begins with the notice. Stops only this prefix's processes and removes it.
"""

import os
import shutil
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
import e2e  # noqa: E402  (the suite's prefix handling)

NOTICE = b"Stopping Kiv Messaging Suite services..."
FOLDER = "Signed kivstop"  # under C:\


def main() -> int:
    exe = sys.argv[1]
    loader = e2e.WINE_LOADERS["x64"]
    root = tempfile.mkdtemp(prefix="kivstop-signed-")
    prefix = e2e.Prefix(os.path.join(root, "prefix"), loader)
    try:
        e2e.boot_prefix(prefix.path, loader)
        folder = os.path.join(prefix.path, "drive_c", FOLDER)
        os.makedirs(folder)
        shutil.copy(exe, folder)
        result = prefix.run(f"C:\\{FOLDER}\\kivstop.exe", timeout=300)
    finally:
        prefix.kill()
        shutil.rmtree(root, ignore_errors=True)
    if result.returncode != 0 or not result.stderr.startswith(NOTICE):
        print(f"the signed executable under Wine: exit status {result.returncode}, "
              f"standard error {result.stderr[:200]!r}")
        return 1
    print(f"the signed executable ran under Wine: exit status 0, standard error begins "
          f"{NOTICE.decode()!r}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
