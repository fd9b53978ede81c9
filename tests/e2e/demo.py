#!/usr/bin/env python3
"""Shows kivstop doing its job under Wine, against a stand-in gateway.

    demo.py BUILD_DIR

Boots a throw-away Wine prefix, installs both gateway services and opens two gateway windows,
runs kivstop.exe on a console (a terminal of its own), shows what the operator sees there and
what changed, then runs the restart script it left and shows the services running again.
Removes the prefix and stops only its own processes at the end.
"""

import os
import shutil
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e  # noqa: E402  (the suite's prefix handling, shared with the demo)

SERVICES = {"KivCore": "stop-after 2000", "KivMedia": "stop-after 1000"}
# Notepad comes first: an unrelated window kivstop must leave alone, and a process that keeps
# the prefix's wineserver (and with it the services) up once the gateway's windows are gone.
WINDOWS = [(e2e.KEEPER_TITLE, "ignore"),
           ("Kiv Messaging Suite 7.2 - Gateway Console", "close"),
           ("Kiv Picoport - Message Monitor", "cancel")]


def step(text: str) -> None:
    print(f"\n== {text}", flush=True)


def show(text: str) -> None:
    print(f"   {text}", flush=True)


def show_world(prefix: e2e.Prefix) -> None:
    listed = prefix.run(e2e.HELPERS_WIN + "\\list_windows.exe").stdout
    titles = listed.decode("latin-1").splitlines()
    show("windows on the desktop:")
    for title in titles or ["(none)"]:
        show(f"    {title}")
    for name in SERVICES:
        show(f"service {name}: {prefix.service_state(name)}")


def show_script(path: str) -> None:
    if not os.path.exists(path):
        show("restart script: (none)")
        return
    with open(path, "rb") as f:
        content = f.read()
    show(f"restart script {e2e.SCRIPT_WIN} ({len(content)} bytes):")
    for line in content.split(b"\r\n")[:-1]:
        show(f"    {line.decode('latin-1')}\\r\\n")


def main() -> int:
    build_dir = sys.argv[1] if len(sys.argv) > 1 else "build/windows-x64"
    loader = e2e.WINE_LOADERS["x64"]
    root = tempfile.mkdtemp(prefix="kivstop-demo-")
    prefix = e2e.Prefix(os.path.join(root, "prefix"), loader)
    restarted = False
    try:
        step(f"Booting a throw-away, headless Wine prefix in {prefix.path}")
        e2e.boot_prefix(prefix.path, loader)

        step(f"Installing kivstop.exe and the stand-in windows in {e2e.TOOLS_WIN}, "
             f"the stand-in services in C:\\{e2e.SERVICE_DIR}")
        prefix.install(build_dir, "gateway/stand_in_window.exe")
        # What is no part of the gateway (Notepad, the window lister) runs from a folder of its
        # own: the run names any program file in the gateway's folders that another program holds.
        prefix.install_helpers(build_dir)
        shutil.copy(os.path.join(build_dir, "gateway", "list_windows.exe"), prefix.helpers)
        prefix.install_service_program(build_dir)
        for i, (title, mode) in enumerate(WINDOWS):
            e2e.start_window(prefix, title, mode, f"window{i}.log",
                             e2e.TOOLS_WIN if title != e2e.KEEPER_TITLE else e2e.HELPERS_WIN)
        for name, mode in SERVICES.items():
            prefix.create_service(name, mode)
            prefix.run("net", "start", name)
        show("KivCore stops 2 s after it is asked to, KivMedia after 1 s; the console window closes")
        show("when asked, the monitor only on its Cancel command; Notepad is not the gateway's.")

        step("Before")
        show_world(prefix)

        step(f"Running {e2e.TOOLS_WIN}\\kivstop.exe on a console (a 100-column terminal)")
        started = time.monotonic()
        screens = e2e.run_in_terminal(prefix, e2e.TOOLS_WIN + "\\kivstop.exe", 600)
        seconds = time.monotonic() - started
        # The status line as it changed. A screen read while the console was redrawing shows
        # half of one line over the other, so only a line read twice in a row is shown.
        shown = set()
        previous = ""
        for screen in screens[:-1]:
            status = screen.splitlines()[-1] if screen.count("\n") else ""
            if status and status == previous and status not in shown:
                shown.add(status)
                show(f"  live: {status}")
            previous = status
        show("the console when it ended:")
        for line in screens[-1].splitlines():
            show(f"    {line}")
        show(f"after {seconds:.1f} s")
        show("(Wine keeps no security of its own on files: every folder is owned by the prefix's")
        show("user, whom kivstop trusts with nothing, so it names its folder and the one above.)")

        step("After")
        show_world(prefix)
        script = os.path.join(prefix.tools, "kivstop.BAT")
        show_script(script)

        step("Running the restart script with cmd /c")
        prefix.run("cmd", "/c", e2e.SCRIPT_WIN)
        restarted = True
        for name in SERVICES:
            state = prefix.service_state(name)
            restarted = restarted and state == "RUNNING"
            show(f"service {name}: {state}")
    finally:
        step("Cleaning up: stopping this prefix's processes and removing it")
        prefix.kill()
        shutil.rmtree(root, ignore_errors=True)
    print("\nThe gateway was stopped and started again." if restarted else
          "\nThe gateway did not come back as expected.", flush=True)
    return 0 if restarted else 1


if __name__ == "__main__":
    sys.exit(main())
