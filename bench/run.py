#!/usr/bin/env python3
"""Benchmarks the real kivstop.exe under Wine (x64) and prints the figures as Markdown.

    bench/run.py [BUILD_DIR] [--nothing-present | --upgrade-check]
                 (default build/windows-x64; build the windows-x64 preset first; with
                 --nothing-present, only the first measurement; with --upgrade-check, the first
                 and the fifth)

1. Nothing of the gateway present: kivstop.exe against floor.exe, which makes the same Win32
   calls and nothing else. Wall time over interleaved runs; peak resident memory with
   /usr/bin/time.
2. A typical run (main window closes at once, KivCore stops 2.5 s after the stop control): wall
   time minus the four seconds of sleeps the run must make (one after the close request, three
   while polling the service).
3. The look in the gateway's folder: KivCore installed and stopped, and 0, then 200 unrelated
   processes running (hold_file.exe, from a folder of its own). kivstop.exe with KivCore's
   program in C:\\Kiv, where it looks at every process, against kivstop.exe with KivCore's program
   in a folder under the Windows folder, which it never looks in: the same run without the look.
   KivCore is installed again with the other command line between the runs, outside the timing.
   Beside them `floor.exe processes`, the bare look loop (a process snapshot; for each process
   OpenProcess, QueryFullProcessImageNameW, CloseHandle), `floor.exe snapshot` (the snapshot
   alone), and floor.exe, which makes no process call, to show what the 200 processes cost any
   program's run.
4. Four sweeps over 1,000 unrelated top-level windows: kivstop.exe against floor.exe (the same
   calls) and against `floor.exe sweeps` (the bare enumerate-and-read-title loop). Last, since
   the 1,000 windows stay until the prefix is torn down.
5. The upgrade check. The file probe: KivCore installed and stopped, its program in C:\\Kiv, and
   1,000 program files in C:\\Kiv\\lib (moved to C:\\Parked between the runs that go without them,
   outside the timing): kivstop with them against kivstop without them. The pending-operation read
   and the installer's mutex look: `floor.exe upgrade-calls 1000`, the same calls timed in the
   process (a wall-time difference of 2 ms would drown in the ~10 ms noise of a process start),
   with 100 unrelated operations pending. Beside the probe, `floor.exe probe-split` and
   `floor.exe probe-ways` and `probe-threads`: its calls timed in one process, and each other way
   it could make them.

Under `taskset -c N` every process of the run, the wineserver among them, shares one CPU: the
figures then show the calls' own work, without the time each request to the wineserver and its
reply wait to be run on another CPU (on this virtual machine, most of the file probe's time).
"""

import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
import e2e  # noqa: E402  (prefix handling shared with the end-to-end suite)

RUNS = 100  # timed rounds, each command once per round
WARMUP_ROUNDS = 5
MEMORY_RUNS = 15
TYPICAL_RUNS = 5
MANDATED_SLEEPS_S = 4.0
UNRELATED_PROCESSES = 200
# KivCore's command line, its program where kivstop looks for the gateway's other processes, and
# where it never looks (a folder under the Windows folder).
LOOKED_IN = f'"C:\\{e2e.SERVICE_DIR}\\{e2e.SERVICE_PROGRAM}" KivCore stop-after 0'
NOT_LOOKED_IN = f'"C:\\windows\\Kiv\\{e2e.SERVICE_PROGRAM}" KivCore stop-after 0'
PROBED_FILES = 1000
UNRELATED_PENDING = 100


def load_average() -> str:
    """The machine's load average over 1, 5 and 15 minutes, for the figures taken beside it."""
    return "/".join(f"{load:.2f}" for load in os.getloadavg())


def wall_times(prefix: e2e.Prefix, commands: dict, arrange: dict = None) -> dict:
    """Median wall time per command, in milliseconds, and its standard deviation.

    The commands take turns, one run each per round, the order reversed every other round: a
    machine whose speed drifts (a shared VM does) then slows or speeds them all alike. Run back
    to back instead, one command's runs could all fall in a slow stretch. ARRANGE may give a
    command a function called before each of its runs, untimed.

    Standard error goes to a file, emptied before each run, as an operator's redirection sends
    it. Not to /dev/null: under Wine each write there costs 1 to 30 ms (a file or a pipe takes
    microseconds), which would charge the sink, not the program, for every line written.
    """
    print(f"(load average before: {load_average()})\n")
    samples = {name: [] for name in commands}
    failed = {name: [] for name in commands}
    sink = os.path.join(os.path.dirname(prefix.path), "standard_error.log")
    for round_number in range(WARMUP_ROUNDS + RUNS):
        order = list(commands) if round_number % 2 == 0 else list(reversed(commands))
        for name in order:
            if arrange and name in arrange:
                arrange[name]()
            with open(sink, "wb") as standard_error:
                started = time.perf_counter()
                result = subprocess.run([prefix.loader, *commands[name]], env=prefix.env,
                                        stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                        stderr=standard_error)
                elapsed_ms = (time.perf_counter() - started) * 1000
            if round_number < WARMUP_ROUNDS:
                continue
            samples[name].append(elapsed_ms)
            if result.returncode != 0:
                failed[name].append(result.returncode)
    print(f"(load average after: {load_average()})\n")
    for name, codes in failed.items():
        if codes:
            print(f"(note: {len(codes)} of {RUNS} timed runs of {name} exited non-zero: "
                  f"{', '.join(str(code) for code in codes)})\n")
    return {name: {"median": statistics.median(values), "stddev": statistics.stdev(values)}
            for name, values in samples.items()}


def peak_memory_kib(prefix: e2e.Prefix, args: tuple) -> float:
    samples = []
    for _ in range(MEMORY_RUNS):
        result = subprocess.run(["/usr/bin/time", "-f", "%M", prefix.loader, *args],
                                env=prefix.env, capture_output=True, check=True)
        samples.append(int(result.stderr.decode().strip().splitlines()[-1]))
    return statistics.median(samples)


def typical_runs(prefix: e2e.Prefix) -> list:
    prefix.create_service("KivCore", "stop-after 2500")
    overheads = []
    for i in range(TYPICAL_RUNS):
        prefix.run("net", "start", "KivCore")
        prefix.wait_for(lambda: prefix.service_state("KivCore") == "RUNNING", "KivCore running")
        e2e.start_window(prefix, "Kiv Messaging Suite", "close", f"typical{i}.log")
        started = time.monotonic()
        result = prefix.run(e2e.TOOLS_WIN + "\\kivstop.exe")
        wall = time.monotonic() - started
        assert result.returncode == 0 and prefix.service_state("KivCore") == "STOPPED"
        overheads.append((wall - MANDATED_SLEEPS_S) * 1000)
    return overheads


def core_program_in(prefix: e2e.Prefix, command_line: str) -> None:
    """Installs KivCore, stopped, with COMMAND_LINE, where kivstop takes its folder from. (Wine's
    sc has no `config`: the service is deleted and created again.)"""
    for _ in range(5):
        # A deleted service may linger a moment, marked for deletion: it is then tried again.
        if prefix.service_state("KivCore") != "NOT_INSTALLED":
            prefix.run("sc", "delete", "KivCore")
        created = prefix.run("sc", "create", "KivCore", "binPath=", command_line)
        if created.returncode == 0:
            return
        time.sleep(0.5)
    raise AssertionError(f"sc create KivCore: {created.stdout!r} {created.stderr!r}")


def start_unrelated_processes(prefix: e2e.Prefix, count: int) -> list:
    """Starts COUNT copies of hold_file.exe from C:\\Unrelated, each holding the same file;
    returns them."""
    folder = prefix.folder("Unrelated")
    os.makedirs(folder, exist_ok=True)
    shutil.copy(os.path.join(prefix.helpers, "hold_file.exe"), folder)
    open(os.path.join(folder, "shared.txt"), "wb").close()
    for i in range(count):
        prefix.start("C:\\Unrelated\\hold_file.exe", "C:\\Unrelated\\shared.txt",
                     f"C:\\Unrelated\\{i}.ready")
    prefix.wait_for(lambda: all(os.path.exists(os.path.join(folder, f"{i}.ready"))
                                for i in range(count)), f"{count} processes", seconds=300)
    return prefix.background[-count:]


def folder_look(prefix: e2e.Prefix, kivstop: tuple, floor: tuple) -> None:
    """KivCore installed and stopped; 0, then UNRELATED_PROCESSES unrelated processes running."""
    bare = "bare look loop"
    commands = {"kivstop, the look": kivstop, "kivstop, no look": kivstop,
                bare: floor + ("processes",), "the process snapshot alone": floor + ("snapshot",),
                "floor": floor}
    current = []

    def program_in(command_line: str):
        def arrange() -> None:
            if current != [command_line]:
                core_program_in(prefix, command_line)
                current[:] = [command_line]
        return arrange

    arrange = {"kivstop, the look": program_in(LOOKED_IN),
               "kivstop, no look": program_in(NOT_LOOKED_IN)}
    times = {0: wall_times(prefix, commands, arrange)}
    unrelated = start_unrelated_processes(prefix, UNRELATED_PROCESSES)
    try:
        times[UNRELATED_PROCESSES] = wall_times(prefix, commands, arrange)
    finally:
        # Ended here, by their own ids, so that they weigh on no later measurement.
        for process in unrelated:
            process.kill()
        for process in unrelated:
            process.wait(timeout=30)
    print("| unrelated processes | program | median wall (ms) | stddev (ms) |")
    print("|---|---|---|---|")
    for count, shown in times.items():
        for name in commands:
            print(f"| {count} | {name} | {shown[name]['median']:.1f} | "
                  f"{shown[name]['stddev']:.1f} |")

    def median(count: int, name: str) -> float:
        return times[count][name]["median"]

    n = UNRELATED_PROCESSES
    for count in times:
        cost = median(count, "kivstop, the look") - median(count, "kivstop, no look")
        print(f"\nthe look, {count} unrelated processes: {cost:.1f} ms" +
              (f" ({cost / count:.2f} ms a process)" if count else ""))
    added = {name: median(n, name) - median(0, name) for name in commands}
    print(f"\ntime the {n} processes add: kivstop with the look {added['kivstop, the look']:.1f} ms "
          f"({added['kivstop, the look'] / n:.2f} ms a process), without it "
          f"{added['kivstop, no look']:.1f} ms, the bare look loop {added[bare]:.1f} ms "
          f"({added[bare] / n:.2f} ms a process), of which the snapshot alone "
          f"{added['the process snapshot alone']:.1f} ms; the floor (no process calls) "
          f"{added['floor']:.1f} ms\n")


def upgrade_check(prefix: e2e.Prefix, kivstop: tuple, floor: tuple) -> None:
    """The file probe over PROBED_FILES program files, and the calls beside it."""
    core_program_in(prefix, LOOKED_IN)
    library = prefix.folder(e2e.SERVICE_DIR + "\\lib")
    parked = prefix.folder("Parked")
    os.makedirs(library)
    for i in range(PROBED_FILES):
        with open(os.path.join(library, f"part{i:04}.dll"), "wb") as f:
            f.write(b"MZ" + bytes(4094))
    placed = [True]

    def files(wanted: bool):
        def arrange() -> None:
            if placed[0] != wanted:
                os.rename(*((parked, library) if wanted else (library, parked)))
                placed[0] = wanted
        return arrange

    commands = {f"kivstop, {PROBED_FILES} program files": kivstop, "kivstop, none": kivstop}
    times = wall_times(prefix, commands, {f"kivstop, {PROBED_FILES} program files": files(True),
                                          "kivstop, none": files(False)})
    print("| program | median wall (ms) | stddev (ms) |")
    print("|---|---|---|")
    for name in commands:
        print(f"| {name} | {times[name]['median']:.1f} | {times[name]['stddev']:.1f} |")
    cost = times[f"kivstop, {PROBED_FILES} program files"]["median"] - times["kivstop, none"]["median"]
    print(f"\nthe file probe over {PROBED_FILES} program files: {cost:.1f} ms (goal at most 50)\n")
    # Where the probe's time goes: the listing alone, and the listing with each file opened and
    # closed, timed inside one process.
    files(True)()
    splits = []
    for _ in range(9):
        shown = prefix.run(*floor, "probe-split", f"C:\\{e2e.SERVICE_DIR}\\lib").stdout.decode()
        listing, probing, count = shown.split()
        splits.append((float(listing), float(probing), int(count)))
    listing = statistics.median(split[0] for split in splits)
    probing = statistics.median(split[1] for split in splits)
    print(f"in the process, {splits[0][2]} files, median of 9 (load average {load_average()}): "
          f"the listing alone {listing / 1000:.1f} ms, the listing with each file opened and "
          f"closed {probing / 1000:.1f} ms, so {(probing - listing) / splits[0][2]:.1f} us a "
          "file for the open and close\n")
    # Each way the probe could make its calls, taking turns in one process: the listing alone both
    # ways, the probe as kivstop makes it, by bare names relative to the folder's handle, and as
    # many requests to the wineserver as its opens and closes make; then, in a process of their
    # own, the probe over 2 and 4 threads.
    for mode in ("probe-ways", "probe-threads"):
        ways = prefix.run(*floor, mode, f"C:\\{e2e.SERVICE_DIR}\\lib", "16").stdout.decode()
        print(f"`floor.exe {mode}`, in the process (load average {load_average()}):\n")
        print("```\n" + ways.strip().replace("\r", "") + "\n```\n")
    # Renames (reg takes no empty string in a list, as a delete's target would be).
    pending = "\\0".join(f"\\??\\C:\\Temp\\old{i}.tmp\\0\\??\\C:\\Temp\\new{i}.tmp"
                       for i in range(UNRELATED_PENDING))
    added = prefix.run("reg", "add", "HKLM\\SYSTEM\\CurrentControlSet\\Control\\Session Manager",
                       "/v", "PendingFileRenameOperations", "/t", "REG_MULTI_SZ", "/d", pending,
                       "/f")
    assert added.returncode == 0, f"reg add: {added.stdout!r}"
    rounds = []
    print(f"(load average: {load_average()})\n")
    for _ in range(5):
        shown = prefix.run(*floor, "upgrade-calls", "1000").stdout.decode().strip()
        rounds.append(float(shown))
    print(f"the pending-operation read and the installer's mutex look, {UNRELATED_PENDING} "
          f"unrelated operations pending: {statistics.median(rounds) / 1000:.3f} ms a run "
          f"(median of 5 x 1,000 in the process: {', '.join(f'{r:.1f}' for r in rounds)} us; "
          "goal at most 2 ms)\n")


def main() -> int:
    build_dir = sys.argv[1] if len(sys.argv) > 1 and not sys.argv[1].startswith("-") \
        else "build/windows-x64"
    nothing_present_only = "--nothing-present" in sys.argv[1:]
    upgrade_check_only = "--upgrade-check" in sys.argv[1:]
    cpus = sorted(os.sched_getaffinity(0))
    if len(cpus) < os.cpu_count():
        # taskset confined the run, and with it the wineserver and every program of the prefix.
        print(f"(every process of the run on CPU {', '.join(str(cpu) for cpu in cpus)} of "
              f"{os.cpu_count()})\n")
    root = tempfile.mkdtemp(prefix="kivstop-bench-")
    prefix = e2e.boot_prefix(os.path.join(root, "prefix"), e2e.WINE_LOADERS["x64"])
    try:
        prefix.install(build_dir, "bench/floor.exe", "bench/floor_with_resources.exe",
                       "bench/many_windows.exe", "gateway/stand_in_window.exe")
        prefix.install_helpers(build_dir)
        prefix.install_service_program(build_dir)
        # One unrelated window keeps the prefix's wineserver up between runs, so each run pays
        # for its own process only. Its program is not in a gateway folder, where it would be a
        # file in use.
        e2e.start_window(prefix, e2e.KEEPER_TITLE, "ignore", "keeper.log", e2e.HELPERS_WIN)

        kivstop = (e2e.TOOLS_WIN + "\\kivstop.exe",)
        floor = (e2e.TOOLS_WIN + "\\floor.exe",)
        floor_resources = (e2e.TOOLS_WIN + "\\floor_with_resources.exe",)
        print("## Nothing of the gateway present\n")
        programs = {"kivstop": kivstop, "floor": floor,
                    "floor with kivstop's manifest and version resource": floor_resources,
                    "bare enumerate-and-read-title loop": floor + ("sweeps",)}
        times = wall_times(prefix, programs)
        empty_desktop = times
        memory = {name: peak_memory_kib(prefix, args) for name, args in programs.items()}
        print("| program | median wall (ms) | stddev (ms) | median peak RSS (KiB) |")
        print("|---|---|---|---|")
        for name in programs:
            print(f"| {name} | {times[name]['median']:.1f} | {times[name]['stddev']:.1f} "
                  f"| {memory[name]:.0f} |")
        print(f"\nwall ratio kivstop/floor: {times['kivstop']['median'] / times['floor']['median']:.3f}; "
              f"memory ratio: {memory['kivstop'] / memory['floor']:.3f}\n")
        if nothing_present_only:
            return 0
        if upgrade_check_only:
            print("## The upgrade check\n")
            upgrade_check(prefix, kivstop, floor)
            return 0

        print("## Typical run\n")
        overheads = typical_runs(prefix)
        print(f"wall time minus {MANDATED_SLEEPS_S:.0f} s of mandated sleeps, {TYPICAL_RUNS} runs: "
              f"median {statistics.median(overheads):.0f} ms "
              f"(min {min(overheads):.0f}, max {max(overheads):.0f})\n")
        print("## The look in the gateway's folder, KivCore installed and stopped\n")
        folder_look(prefix, kivstop, floor)
        print("## Four sweeps over 1,000 unrelated windows\n")
        ready = os.path.join(prefix.tools, "many.ready")
        prefix.start(e2e.TOOLS_WIN + "\\many_windows.exe", "1000", e2e.TOOLS_WIN + "\\many.ready")
        prefix.wait_for(lambda: os.path.exists(ready), "1,000 windows", seconds=120)
        programs = {"kivstop": kivstop, "floor": floor,
                    "bare enumerate-and-read-title loop": floor + ("sweeps",)}
        times = wall_times(prefix, programs)
        print("| program | median wall (ms) | stddev (ms) |")
        print("|---|---|---|")
        for name in programs:
            print(f"| {name} | {times[name]['median']:.1f} | {times[name]['stddev']:.1f} |")
        bare = "bare enumerate-and-read-title loop"
        # What the 1,000 windows add to each program's run, the rest of the run taken away.
        added = {name: times[name]["median"] - empty_desktop[name]["median"] for name in programs}
        print(f"\nwhole runs: kivstop/bare loop {times['kivstop']['median'] / times[bare]['median']:.3f}, "
              f"kivstop/floor {times['kivstop']['median'] / times['floor']['median']:.3f}")
        print(f"time the 1,000 windows add: kivstop {added['kivstop']:.1f} ms, floor "
              f"{added['floor']:.1f} ms, bare loop {added[bare]:.1f} ms; "
              f"kivstop/bare loop {added['kivstop'] / added[bare]:.3f}\n")
    finally:
        prefix.kill()
        shutil.rmtree(root, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
