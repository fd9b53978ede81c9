#!/usr/bin/env python3
"""End-to-end suite: the real kivstop.exe under Wine, against a stand-in gateway.

Each case gets its own throw-away Wine prefix (a copy of one freshly booted, headless prefix),
installs stand-in services and windows, runs kivstop.exe from a folder whose path has spaces,
and checks from outside: standard error's bytes, the exit status, the restart script's bytes,
the services' states and each window's message log.

    e2e.py BUILD_DIR --version X.Y.Z [--arch x64|x86] [-k SUBSTRING]

BUILD_DIR holds kivstop.exe and gateway/ (cmake --build --preset windows-x64 leaves them in
build/windows-x64). Exits 77 (skipped) when this machine cannot run that architecture.
"""

import argparse
import concurrent.futures
import os
import re
import shlex
import shutil
import subprocess
import sys
import tempfile
import time
import traceback
from dataclasses import dataclass, field
from typing import Callable, Dict, List, Optional, Sequence, Union

import wine_events

SKIPPED = 77
NOTICE = b"Stopping Kiv Messaging Suite services...\r\r\n"
CORE_LINE = b"net start KivCore\r\n"
MEDIA_LINE = b"net start KivMedia\r\n"
TOOLS_DIR = "Kiv Gateway Tools"          # under C:\, a path with spaces
TOOLS_WIN = "C:\\" + TOOLS_DIR
# Under C:\, the suite's programs that are no part of the gateway (the keeper, windows whose title
# does not match, the programs that hold a file or a mutex, the inspectors): the run looks for
# programs that hold files in the folder of each gateway window's program (C:\Kiv Gateway Tools,
# where the gateway's stand-in windows run from), so nothing unrelated may run from there.
HELPERS_DIR = "Suite Helpers"
HELPERS_WIN = "C:\\" + HELPERS_DIR
# The suite's programs that are no part of the gateway, installed in HELPERS_WIN.
HELPER_PROGRAMS = ("stand_in_window.exe", "hold_file.exe", "hold_mutex.exe", "describe_exe.exe",
                   "titled_console.exe", "render_message.exe", "code_pages.exe",
                   "grant_everyone.exe", "load_library.exe", "hold_service.exe",
                   "delete_at_restart.exe", "run_through_shell.exe", "short_path.exe",
                   # Not run from there: the cases copy it into a gateway folder.
                   "gateway_library.dll")
SCRIPT_WIN = TOOLS_WIN + "\\kivstop.BAT"
# Under C:\, the stand-in service's program, alone in its folder: the run names whatever else runs
# from a gateway service's program's folder, so nothing else of the suite's may run from there.
SERVICE_DIR = "Kiv"
SERVICE_PROGRAM = "stand_in_service.exe"
RUN_MUTEX = "Global\\KivstopGatewayShutdown"
KEEPER_TITLE = "Untitled - Notepad"      # an unrelated window; also keeps the wineserver up
WINE_LOADERS = {"x64": "/usr/lib/wine/wine64", "x86": "/usr/lib/wine/wine"}
# How long the suite waits for what it arranged (a window to open, a service to reach a state),
# polling: ample on a loaded machine, and never waited out when things go well.
SETTLE_SECONDS = 120
# sc's "does not exist" (ERROR_SERVICE_DOES_NOT_EXIST): Windows' sc prints "OpenService FAILED
# 1060", Wine's on its err channel "failed to open service 1060".
_NOT_INSTALLED = re.compile(rb"open ?service\D{0,20}\b1060\b", re.IGNORECASE)


def log(message: str) -> None:
    print(message, flush=True)


class Prefix:
    """One Wine prefix and the processes started in it."""

    def __init__(self, path: str, loader: str):
        self.path = path
        self.loader = loader
        # Wine takes the ANSI code page (1252 under C) and how it spells Unix file names (UTF-8)
        # from the locale: set here, so that no case depends on the caller's.
        self.env = dict(os.environ, WINEPREFIX=path, WINEDEBUG="-all",
                        WINEDLLOVERRIDES="mscoree,mshtml=", WINELOADER=loader,
                        LANG="C.UTF-8", LC_ALL="C.UTF-8")
        self.background: List[subprocess.Popen] = []

    @property
    def tools(self) -> str:
        return os.path.join(self.path, "drive_c", TOOLS_DIR)

    @property
    def helpers(self) -> str:
        return os.path.join(self.path, "drive_c", HELPERS_DIR)

    def folder(self, name: str) -> str:
        """The Unix path of the folder C:\\NAME (NAME may name a folder under another, with
        backslashes)."""
        return os.path.join(self.path, "drive_c", *name.split("\\"))

    def run(self, *args: str, timeout: float = 120,
            debug: str = "") -> subprocess.CompletedProcess:
        env = dict(self.env, WINEDEBUG=debug) if debug else self.env
        return subprocess.run([self.loader, *args], env=env, stdin=subprocess.DEVNULL,
                              capture_output=True, timeout=timeout)

    def start(self, *args: str) -> None:
        self.background.append(subprocess.Popen(
            [self.loader, *args], env=self.env, stdin=subprocess.DEVNULL,
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))

    def kill(self) -> None:
        subprocess.run(["wineserver", "-k"], env=self.env, capture_output=True, timeout=60)
        for process in self.background:
            try:
                process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                process.kill()

    def install(self, build_dir: str, *programs: str) -> None:
        """Copies kivstop.exe and the given programs (paths under BUILD_DIR) into TOOLS_WIN."""
        os.makedirs(self.tools, exist_ok=True)
        for program in ("kivstop.exe", *programs):
            shutil.copy(os.path.join(build_dir, program), self.tools)

    def install_helpers(self, build_dir: str) -> None:
        """Copies the suite's programs that are no part of the gateway into HELPERS_WIN."""
        os.makedirs(self.helpers, exist_ok=True)
        for program in HELPER_PROGRAMS:
            shutil.copy(os.path.join(build_dir, "gateway", program), self.helpers)

    def install_service_program(self, build_dir: str, folder: str = SERVICE_DIR) -> None:
        """Copies the stand-in service's program into C:\\FOLDER."""
        os.makedirs(self.folder(folder), exist_ok=True)
        shutil.copy(os.path.join(build_dir, "gateway", SERVICE_PROGRAM), self.folder(folder))

    def create_service(self, name: str, mode: str, folder: str = SERVICE_DIR) -> None:
        """Installs the stand-in service under NAME, its program in C:\\FOLDER; MODE is its stop
        behaviour. A creation that failed is tried again, a few times, unless the service is
        there after all."""
        bin_path = f'"C:\\{folder}\\{SERVICE_PROGRAM}" {name} {mode}'
        for _ in range(3):
            created = self.run("sc", "create", name, "binPath=", bin_path)
            if created.returncode == 0 or self.service_state(name) != "NOT_INSTALLED":
                return
        raise AssertionError(f"sc create {name}: {created.stdout!r}")

    def service_state(self, name: str) -> str:
        """The service's state as sc names it, or NOT_INSTALLED when sc says it does not exist.
        A query that fails for another reason (a loaded machine's services process slow to
        answer) is repeated for up to SETTLE_SECONDS, then fails the case."""
        deadline = time.monotonic() + SETTLE_SECONDS
        while True:
            try:
                queried = self.run("sc", "query", name, timeout=60, debug="-all,err+sc")
                out = queried.stdout + queried.stderr
            except subprocess.TimeoutExpired:
                out = b"(sc query did not answer within 60 s)"
            for line in out.decode("latin-1").splitlines():
                if line.split(":")[0].strip() == "STATE":
                    return line.split()[-1]
            if _NOT_INSTALLED.search(out):
                return "NOT_INSTALLED"
            if time.monotonic() > deadline:
                raise AssertionError(f"sc query {name} kept failing: {out!r}")
            time.sleep(0.5)

    def wait_for(self, condition: Callable[[], bool], what: str,
                 seconds: float = SETTLE_SECONDS) -> None:
        deadline = time.monotonic() + seconds
        while not condition():
            if time.monotonic() > deadline:
                raise AssertionError(f"timed out waiting for {what}")
            time.sleep(0.2)

    def settled_state(self, name: str) -> str:
        """The service's state once it is no longer starting."""
        self.wait_for(lambda: self.service_state(name) != "START_PENDING", f"{name} to start")
        return self.service_state(name)

    def start_service(self, name: str) -> None:
        """Starts NAME and waits until it runs. A start that failed, the service left stopped
        (its process was slow to connect to the services process), is tried again, a few
        times."""
        for _ in range(3):
            started = self.run("net", "start", name)
            state = self.settled_state(name)
            if state == "RUNNING":
                return
        raise AssertionError(f"{name} is {state} after net start: {started.stdout!r}")


def boot_prefix(path: str, loader: str) -> Prefix:
    """A freshly booted prefix with the null graphics driver, its wineserver stopped."""
    prefix = Prefix(path, loader)
    booted = prefix.run("wineboot", "-i", timeout=600)
    assert booted.returncode == 0, f"wineboot -i exited {booted.returncode}: {booted.stderr!r}"
    graphics = prefix.run("reg", "add", "HKCU\\Software\\Wine\\Drivers", "/v", "Graphics", "/d",
                          "null", "/f")
    assert graphics.returncode == 0, f"the null graphics driver: {graphics.stdout!r}"
    prefix.kill()
    return prefix


# Under Wine every run names its own folder and the folder above it, on standard error, on the
# console and in the event record. Wine keeps no security descriptor on a file: a folder's owner
# and rights come from its Unix owner and mode bits, so every folder of a prefix is owned by the
# prefix's user, and kivstop trusts no user's account with its folder (under UAC an
# administrator's account is also every program that administrator runs unelevated). On Windows
# a folder made as OPERATING.md says is owned by Administrators, and the run says nothing of it.
PREFIX_ACCOUNT = ""  # the prefix's user as kivstop names it ("COMPUTER\\user"), read at boot


def read_prefix_account(prefix: Prefix) -> str:
    """The prefix's user as LookupAccountSidW names it: the computer's name, then the user's. (The
    first program after the prefix's wineserver starts may find COMPUTERNAME not yet set: asked
    again then.)"""
    for _ in range(5):
        shown = prefix.run("cmd", "/c", "echo %COMPUTERNAME%\\%USERNAME%").stdout
        account = shown.decode("latin-1").strip()
        if re.fullmatch(r"[^\\%\s]+\\[^\\%\s]+", account):
            return account
        time.sleep(1)
    raise AssertionError(f"the prefix's account: {shown!r}")


def prefix_folder_lines(folder: str, also: Sequence[str] = ()) -> List[str]:
    """The lines a run from C:\\FOLDER writes after the notice under Wine: the folder names the
    prefix's user (and the accounts in ALSO, given more rights there), and so does the folder
    above it."""
    above = "C:\\" + folder.rpartition("\\")[0]
    accounts = ", ".join([PREFIX_ACCOUNT, *also])
    return [f"The folder \"C:\\{folder}\" lets {accounts} create or change files in it: whoever can "
            "write there chooses what the restart script runs, elevated. Keep kivstop in a folder "
            'only administrators can write to (OPERATING.md, "Where to keep it").',
            f"The folder \"{above}\" above kivstop's lets {PREFIX_ACCOUNT} rename or replace the "
            "folders in it: whoever can put another folder in kivstop's place chooses what the "
            "restart script runs, elevated. Keep kivstop in a folder only administrators can "
            'write to, directly under a drive\'s root (OPERATING.md, "Where to keep it").',
            # Wine gives kivstop.exe, copied in by the prefix's user, that user for its owner.
            f'The program "C:\\{folder}\\kivstop.exe" lets {PREFIX_ACCOUNT} change or replace it: '
            "whoever can write it chooses what the next elevated run does. Copy kivstop.exe into "
            "a folder only administrators can write to, never move it there: a file moved keeps "
            'its rights (OPERATING.md, "Where to keep it").']


def after_notice(said: bytes, folder: str = TOOLS_DIR, also: Sequence[str] = ()) -> bytes:
    """Standard error's bytes for a run from C:\\FOLDER whose lines are SAID (the notice first):
    the folder lines follow the notice, and any line about the run lock, which is decided before
    the folder is read, in the OEM code page (437), as the run writes them without a console."""
    assert said.startswith(NOTICE), f"no notice first in {said!r}"
    lines = b"".join(line.encode("cp437", errors="replace") + b"\r\n"
                     for line in prefix_folder_lines(folder, also))
    at = len(NOTICE)
    while said.startswith(b"The run lock ", at):
        at = said.index(b"\r\n", at) + 2
    return said[:at] + lines + said[at:]


TERMINAL_COLUMNS = 100


COMMAND_WORDS = ("taskkill ", "tasklist ", "sc.exe ", "net start ")


def on_screen(line: str, columns: int = TERMINAL_COLUMNS) -> List[str]:
    """A line (ASCII) as kivstop shows it on a console COLUMNS wide: in rows of at most COLUMNS - 1
    characters, broken at spaces; a quoted name, and a command (from its first word to a comma, a
    semicolon, a closing parenthesis, a " (", a full stop or colon ending a sentence, or the line's
    end), on one row where it fits in one; a word longer than a row cut at the row's end."""
    row = columns - 1
    can_break = [i > 0 and c == " " and line[i - 1] != " " for i, c in enumerate(line)]

    def closing(opening: int) -> int:
        at = line.find('"', opening + 1)
        return at if at >= 0 else len(line) - 1

    def keep(start: int, end: int) -> None:
        if end - start <= row:
            for i in range(start, end):
                can_break[i] = False

    i = 0
    while i < len(line):
        if line[i] == '"':
            keep(i, closing(i) + 1)
            i = closing(i) + 1
            continue
        if (i == 0 or line[i - 1] in " (") and line.startswith(COMMAND_WORDS, i):
            end = i
            while end < len(line):
                c = line[end]
                ends_sentence = end + 1 == len(line) or line[end + 1] == " "
                if c == '"':
                    end = closing(end)
                elif c in ",;)" or (c in ".:" and ends_sentence) or line.startswith(" (", end):
                    break
                end += 1
            keep(i, end)
        i += 1
    rows = []
    start = 0
    while len(line) - start > row:
        cut = next((at for at in range(start + row, start, -1) if can_break[at]), None)
        if cut is None:
            rows.append(line[start:start + row])
            start += row
        else:
            rows.append(line[start:cut])
            start = cut
            while start < len(line) and line[start] == " ":
                start += 1
    return rows + [line[start:]]


@dataclass
class Window:
    title: str
    mode: str                      # close, soon, cancel, ignore, hang
    expect_log: List[str]          # what it receives, in order, after "ready"
    # A title the run must match: its program runs from the gateway's folder (TOOLS_WIN); any
    # other runs from HELPERS_WIN, as an unrelated program would.
    gateway: bool = True
    # Where its program runs from, where not from one of those (a share, \\host\share\...): the
    # case's `before` puts stand_in_window.exe there.
    program_folder: str = ""


@dataclass
class Case:
    name: str
    # Services: name -> stand-in mode ("stop-after 2500", "never", "refuse", "start-pending",
    # "on-release": stopping until the case releases it, once `during` has returned or, on a
    # console, once expect_screen_during has been seen; "linger-after-stop 0 10000": its process
    # outlives the stop by 10 s, "forever" until the case ends).
    services: Dict[str, str] = field(default_factory=dict)
    service_folder: str = SERVICE_DIR  # under C:\, where the services' program is
    running: List[str] = field(default_factory=list)
    # Called with the prefix once the running services run, before the windows open.
    before: Optional[Callable[[Prefix], None]] = None
    windows: List[Window] = field(default_factory=list)
    old_script: Optional[bytes] = None
    hold_old_script: bool = False   # another program holds it open without delete sharing
    script_is_folder: bool = False  # a folder stands where the script would go
    win98: bool = False
    folder: str = TOOLS_DIR         # under C:\, where kivstop.exe is run from and its script goes
    # Accounts beyond the prefix's user that the run names for its folder (prefix_folder_lines).
    folder_also_lets: List[str] = field(default_factory=list)
    # Standard error's bytes, or a function of the prefix that gives them once the run has ended
    # (for lines that name a process by the id it wrote into its files), but for the folder
    # lines, which the suite puts after the notice (after_notice).
    expect_stderr: Union[bytes, Callable[[Prefix], bytes]] = NOTICE
    expect_script: Optional[bytes] = None  # None: no script afterwards
    expect_states: Dict[str, str] = field(default_factory=dict)
    min_seconds: float = 0
    max_seconds: float = 90
    afterwards: Optional[Callable[[Prefix], None]] = None
    # Called while kivstop runs, with the prefix, its process and the file its stderr goes to.
    during: Optional[Callable[[Prefix, subprocess.Popen, str], None]] = None
    killed: bool = False            # `during` kills the run: no exit status to check
    # What the end event says the run did (redirected runs), when the case pins it.
    expect_record: Optional[str] = None
    # A program (a Windows path) that runs kivstop, given kivstop's path, rather than this suite
    # (redirected runs): kivstop's ancestors then include it.
    started_by: str = ""
    console: bool = False           # run on a console (a terminal in tmux), not redirected
    console_title: str = ""         # given to the console first, as an upgrade script's `title`
    columns: int = TERMINAL_COLUMNS  # the console's width
    interrupted: bool = False        # Ctrl+C is typed once the screen shows expect_screen_during
    # What the console must show: some moment while it runs, and when it has ended (its rows
    # below the notice and the folder's lines, or a function of the prefix that gives them).
    expect_screen_during: str = ""
    expect_screen_after: Union[List[str], Callable[[Prefix], List[str]]] = \
        field(default_factory=list)


def close_log(*received: str) -> List[str]:
    return list(received) + (["destroyed"] if received else [])


def restart_script_starts_both(prefix: Prefix) -> None:
    result = prefix.run("cmd", "/c", SCRIPT_WIN)
    assert result.returncode == 0, f"restart script exited {result.returncode}"
    for name in ("KivCore", "KivMedia"):
        state = prefix.settled_state(name)
        assert state == "RUNNING", f"{name} after the restart script: {state}"


EXPECTED_VERSION = ""  # the project's version, from the command line


def carries_version_and_manifest(prefix: Prefix) -> None:
    shown = prefix.run(HELPERS_WIN + "\\describe_exe.exe", TOOLS_WIN + "\\kivstop.exe").stdout
    lines = shown.decode("latin-1").replace("\r", "").splitlines()
    for expected in ("ProductName: Kiv Messaging Suite gateway stopper",
                     f"FileVersion: {EXPECTED_VERSION}", f"ProductVersion: {EXPECTED_VERSION}"):
        assert expected in lines, f"{expected!r} not among the file's properties {lines}"
    manifest = "\n".join(lines)
    assert '<requestedExecutionLevel level="asInvoker"' in manifest, "no asInvoker manifest"
    assert manifest.count("<supportedOS ") == 5, "the manifest does not list the supported OSes"


IGNORED_FOUR_TIMES = ["WM_CLOSE", "WM_COMMAND 2", "WM_COMMAND 7"] * 4
RESTART_STEPS = ("set the gateway services to disabled first (sc.exe config KivCore start= disable"
                 "d, and the same for KivMedia), or they start again with the server; after the restart, copy the restart script aside, run kivstop again, then set the start types back.")
NOTHING_OF_THE_GATEWAY = (
    "Neither gateway service is installed (KivCore, KivMedia) and no gateway window was found: "
    "this run stopped nothing. Check that this is the gateway's server, and the names of its "
    "services (sc.exe query state= all lists them).")


def not_stopped(prefix: "Prefix", state: str = "STOP_PENDING") -> bytes:
    """KivCore not stopped within the wait, named with the process it ran in and the guide."""
    pid = service_pid(prefix, "KivCore")
    return (f"Service KivCore did not stop within 120 seconds; it was left {state}. It runs in "
            f"process {pid} (\"{SERVICE_PROGRAM_WIN}\"): stop it before the upgrade as OPERATING.md, "
            "\"A service that will not stop\", says (disable it first, or Windows may start it "
            "again once its process is ended).\r\n").encode()
def other_run(found: str) -> bytes:
    """The line of a run that found another under way, which it names as FOUND."""
    return (f"Another kivstop run is under way on this machine ({found}): this run closed no "
            "window, deleted no restart script and stopped no service. Wait for that run to end "
            "before upgrading.\r\n").encode()


def kivstop_pids(prefix: Prefix) -> List[int]:
    """The ids of the prefix's processes of kivstop.exe, as Wine's wmic lists them."""
    listed = prefix.run("wmic", "process", "get", "Name,ProcessId").stdout
    text = listed.decode("utf-16") if listed[:2] == b"\xff\xfe" else listed.decode("latin-1")
    return [int(words[1]) for words in (line.split() for line in text.splitlines())
            if len(words) == 2 and words[0].lower() == "kivstop.exe"]


NOT_A_MUTEX = (b"The run lock " + RUN_MUTEX.encode() + b" is an object of another kind, not a "
               b"mutex, which no kivstop run makes: while it is there runs cannot keep out of each "
               b"other's way, and this run goes on as if it were alone. Find the program that "
               b"holds it open and end it.\r\n")


def old_script_kept(path: bytes) -> bytes:
    """The line naming an earlier script that could not be deleted, at PATH as the ANSI code page
    spells it."""
    return (b"The earlier restart script \"" + path + b"\" could not be deleted: its old lines stay, "
            b"ahead of any this run adds, and would run first. Check the script before running "
            b"it.\r\n")


OLD_SCRIPT_KEPT = old_script_kept(SCRIPT_WIN.encode())
UNSPELLABLE = "Gateway \u0416"          # under C:\: Ж is not in code page 1252


def ansi_code_page_is_1252(prefix: Prefix) -> None:
    """What the case rests on: programs are given code page 1252, which cannot spell Ж."""
    shown = prefix.run(HELPERS_WIN + "\\code_pages.exe").stdout.split()
    assert shown[:1] == [b"1252"], f"the code pages (ANSI, OEM) are {shown}, not 1252 for ANSI"


# Under C:\: é is in both code pages, at 0xE9 in 1252 (ANSI) and at 0x82 in 437 (OEM).
OEM_SPELLED = "Gateway R\u00e9sum\u00e9"


def code_pages_are_1252_and_437(prefix: Prefix) -> None:
    """What the case rests on: a program run without a console is given ANSI 1252 and OEM 437."""
    shown = prefix.run(HELPERS_WIN + "\\code_pages.exe").stdout.split()
    assert shown[:2] == [b"1252", b"437"], f"the code pages (ANSI, OEM) are {shown}"


def gone(command: str) -> bytes:
    """The line naming an earlier script's line that the run deleted and did not write again."""
    return (f'The earlier restart script\'s line "{command}" is gone: the script was deleted and '
            "this run did not write that line again. Run it by hand if it is still needed.\r\n"
            ).encode()


def gone_stopped(name: str) -> bytes:
    """The same for a gateway service's line, the service stopped now and not by this run."""
    return (f'The earlier restart script\'s line "net start {name}" is gone: the script was '
            f"deleted, {name} is stopped now, and nothing will start it again. Run net start "
            f"{name} after the upgrade.\r\n").encode()


def left_open(title: bytes, why: bytes) -> bytes:
    return b'Window "' + title + b'" is still open: ' + why + b"\r\n"


def stayed(pid: int, path: str = "") -> bytes:
    """Why a window that answered stayed open, and its program, PATH (the windows' own by
    default), process PID, with the command that ends it."""
    path = path or WINDOW_PROGRAM_WIN
    return (f"it did not close when asked (it may be asking to save its work). Close its program "
            f"by hand: process {pid} (\"{path}\"). End it once you are sure it is the gateway's: "
            f"{end_command(pid, path)}").encode()


def hung(pid: int, path: str = "") -> bytes:
    path = path or WINDOW_PROGRAM_WIN
    return (f"it did not answer within 5 seconds (its program may be hung). Its program is process "
            f"{pid} (\"{path}\"). End it once you are sure it is the gateway's: "
            f"{end_command(pid, path)}").encode()


def wait_for_stop_pending(prefix: Prefix, process: subprocess.Popen) -> None:
    prefix.wait_for(lambda: prefix.service_state("KivCore") == "STOP_PENDING" or
                    process.poll() is not None, "KivCore to be stopping")
    assert process.poll() is None, "kivstop ended before KivCore was stopping"


def notice_is_there_while_the_stop_goes_on(prefix: Prefix, process: subprocess.Popen,
                                           stderr_path: str) -> None:
    wait_for_stop_pending(prefix, process)
    with open(stderr_path, "rb") as f:
        seen, events = wine_events.split(f.read())
    still_running = process.poll() is None
    assert seen == after_notice(NOTICE), f"standard error during the stop wait: {seen!r}"
    assert [e.id for e in events] == [1000], f"events during the stop wait: {events}"
    assert still_running, "kivstop ended before standard error was read"


def second_run_touches_nothing(prefix: Prefix, process: subprocess.Popen, _: str) -> None:
    """While the first run waits on KivCore's stop, a gateway window appears and a second run
    starts: it must say another run is under way, and touch neither the window nor the script."""
    wait_for_stop_pending(prefix, process)
    window_log = start_window(prefix, "Kiv Messaging Suite - opened late", "close", "late.log")
    second = prefix.run(TOOLS_WIN + "\\kivstop.exe", timeout=60,
                        debug=wine_events.DEBUG_CHANNELS)
    # The second has ended: the one process of kivstop.exe left is the first run's.
    first_pids = kivstop_pids(prefix)
    first_still_running = process.poll() is None
    assert second.returncode == 0, f"the second run's exit status {second.returncode}"
    assert len(first_pids) == 1, f"processes of kivstop.exe besides the second run: {first_pids}"
    stderr, events = wine_events.split(second.stderr)
    # Wine has one session: 1, as an interactive user's first.
    expected = NOTICE + other_run(f"process {first_pids[0]} in session 1")
    assert stderr == expected, f"the second run's standard error {stderr!r}, not {expected!r}"
    assert [(e.type, e.id) for e in events] == [(2, 1003)], f"the second run's events {events}"
    assert events[0].insert_is(0, lines_of(stderr)), f"the second run's event {events[0]}"
    assert second.stdout == b"", f"the second run's standard output {second.stdout!r}"
    assert first_still_running, "the first run ended before the second did: nothing was tested"
    assert read_log(window_log) == ["ready"], f"the late window got {read_log(window_log)}"
    with open(os.path.join(prefix.tools, "kivstop.BAT"), "rb") as f:
        script = f.read()
    assert script == CORE_LINE, f"the first run's script during the second run: {script!r}"


EVENT_SOURCE_KEY = "HKLM\\SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\kivstop"
# Each event's text as Event Viewer renders it from kivstop.exe's message table, with inserts.
RENDERED = [
    (1000, ["1.2.0", "C:\\Tools\\kivstop.exe", "ops"],
     "kivstop 1.2.0 began a run from C:\\Tools\\kivstop.exe as ops."),
    (1001, ["Did", "Said"],
     "kivstop ended its run and named nothing that needs attention.\r\n\r\nDid\r\n\r\n"
     "Standard error:\r\nSaid"),
    (1002, ["Did", "Said"],
     "kivstop ended its run and named what needs attention on standard error.\r\n\r\nDid\r\n\r\n"
     "Standard error:\r\nSaid"),
    (1003, ["Said"],
     "kivstop did nothing: another kivstop run was under way on this machine.\r\n\r\n"
     "Standard error:\r\nSaid"),
]


# The end event's note where the run named its folder, as every run under Wine does.
SOURCE_NOT_REGISTERED = (
    "kivstop's folder was named on standard error: kivstop was not registered from there as these "
    "events' message file, since whoever can write there could change their text. Their inserts "
    "are kept.")


def source_unregistered_and_texts_rendered(prefix: Prefix) -> None:
    """From a folder it named, the run did not register its source (whoever can write there could
    replace the message file); each event ID renders from the executable's message table as Event
    Viewer would show it. (A registration from a folder that passes is shown on the simulated
    platform: under Wine no folder passes.)"""
    shown = prefix.run("reg", "query", EVENT_SOURCE_KEY)
    assert b"EventMessageFile" not in shown.stdout, f"the source was registered: {shown.stdout!r}"
    for event_id, inserts, text in RENDERED:
        rendered = prefix.run(HELPERS_WIN + "\\render_message.exe", TOOLS_WIN + "\\kivstop.exe",
                              str(event_id), *inserts)
        assert rendered.returncode == 0, f"event {event_id} has no text"
        assert rendered.stdout.decode("latin-1") == text, \
            f"event {event_id} renders as {rendered.stdout!r}"


def rerun_names_the_first_runs_lines(prefix: Prefix) -> None:
    """An upgrade script re-run from the top: the second run finds the services stopped, deletes
    the first run's script, and names each of its lines."""
    second = prefix.run(TOOLS_WIN + "\\kivstop.exe", timeout=60)
    assert second.returncode == 0, f"the second run's exit status {second.returncode}"
    expected = after_notice(NOTICE + gone_stopped("KivCore") + gone_stopped("KivMedia"))
    assert second.stderr == expected, f"the second run's standard error {second.stderr!r}"
    assert not os.path.exists(os.path.join(prefix.tools, "kivstop.BAT")), "a script is left"


def next_run_after_a_killed_one(prefix: Prefix) -> None:
    """The killed run never released its mutex, and another program still has it open: it is
    abandoned, which counts as free, so the next run goes on. KivCore is still stopping, so that
    run deletes the killed run's script and names its line."""
    second = prefix.run(TOOLS_WIN + "\\kivstop.exe", timeout=60)
    assert second.returncode == 0, f"the next run's exit status {second.returncode}"
    expected = after_notice(
        NOTICE + b"Service KivCore was STOP_PENDING, not running, so it was not stopped: its "
        b"process is still there, and the restart script will not start it. Stop it before the "
        b"upgrade, and start it by hand afterwards.\r\n" + gone("net start KivCore"))
    assert second.stderr == expected, f"the next run's standard error {second.stderr!r}"


def event_holds_the_lock_name(prefix: Prefix) -> None:
    """Another program holds an event of the run lock's name, as any account may."""
    ready = os.path.join(prefix.tools, "event.ready")
    prefix.start(HELPERS_WIN + "\\hold_mutex.exe", RUN_MUTEX, TOOLS_WIN + "\\event.ready", "event")
    prefix.wait_for(lambda: os.path.exists(ready), "the event to be held open")


def kill_during_the_stop_wait(prefix: Prefix, process: subprocess.Popen, _: str) -> None:
    wait_for_stop_pending(prefix, process)
    # Kept open elsewhere, the run's mutex outlives the run and is left abandoned.
    ready = os.path.join(prefix.tools, "mutex.ready")
    prefix.start(HELPERS_WIN + "\\hold_mutex.exe", RUN_MUTEX, TOOLS_WIN + "\\mutex.ready")
    prefix.wait_for(lambda: os.path.exists(ready), "the run's mutex to be held open")
    process.kill()  # the Windows process itself: as a closed session or End Task would
    process.wait(timeout=30)

def left_as_found(name: str, state: str) -> bytes:
    return (f"Service {name} was {state}, not running, so it was not stopped: its process is still "
            "there, and the restart script will not start it. Stop it before the upgrade, and "
            "start it by hand afterwards.\r\n").encode()


def core_left_starting(prefix: Prefix) -> None:
    started = prefix.run("sc", "start", "KivCore")
    assert started.returncode == 0, f"sc start KivCore: {started.stdout!r}"
    prefix.wait_for(lambda: prefix.service_state("KivCore") == "START_PENDING",
                    "KivCore to be starting")


def core_being_stopped(prefix: Prefix) -> None:
    prefix.run("sc", "stop", "KivCore")
    prefix.wait_for(lambda: prefix.service_state("KivCore") == "STOP_PENDING",
                    "KivCore to be stopping")


def core_started_again_while_media_stops(prefix: Prefix, process: subprocess.Popen, _: str) -> None:
    """A watcher that starts KivCore again once the run has seen it stop: the run has moved on to
    KivMedia, which stays STOP_PENDING until the case releases it. Waiting for what the run did,
    not for a moment KivCore was seen STOPPED, the watcher never acts between two of the run's
    polls, however loaded the machine."""
    prefix.wait_for(lambda: prefix.service_state("KivMedia") == "STOP_PENDING" or
                    process.poll() is not None, "the run to stop KivMedia")
    assert process.poll() is None, "kivstop ended before it stopped KivMedia"
    assert prefix.service_state("KivCore") == "STOPPED", "KivCore is not stopped"
    started = prefix.run("net", "start", "KivCore")
    assert started.returncode == 0, f"net start KivCore: {started.stdout!r}"
    state = prefix.settled_state("KivCore")
    still_running = process.poll() is None
    assert state == "RUNNING", f"KivCore after net start: {state}"
    assert still_running, "kivstop ended before KivCore was started again"


CROWD_TITLES = [f"Kiv Messaging Suite {n:02d}" for n in range(20)]
CROWD_PHASE_SECONDS = 150  # the windows' two minutes, and room for Wine and a loaded machine
_crowd_stderr: Dict[str, bytes] = {}  # by prefix path: what the run said, checked in `during`


def crowd_log(prefix: Prefix, index: int) -> str:
    return os.path.join(prefix.tools, f"crowd{index}.log")


def twenty_windows_that_ignore_everything(prefix: Prefix) -> None:
    for index, title in enumerate(CROWD_TITLES):
        start_window(prefix, title, "ignore", f"crowd{index}.log")


def crowd_left_open(prefix: "Prefix", index: int, title: str, reached: bool) -> bytes:
    pid = read_pid(crowd_log(prefix, index) + ".pid")
    if reached:
        return f'Window "{title}" is still open: '.encode() + stayed(pid)
    # Never sent a message, its process was not noted: its program's path is not known.
    return (f'Window "{title}" is still open: kivstop had no time left to ask it to close (it gives '
            f"the windows two minutes in all). Close its program by hand: process {pid} (program "
            f"path unknown). End it once you are sure it is the gateway's (tasklist /FI \"PID eq "
            f'{pid}" names its program): taskkill /F /PID {pid}').encode()


def crowd_named_within_the_deadline(prefix: Prefix, process: subprocess.Popen,
                                    stderr_path: str) -> None:
    """The window phase ends when the windows still open are named (each line is written the
    moment it is known): that must come within the phase's two minutes, and name each of the
    twenty once, for what became of it; and their program, once, as not looked at."""
    started = time.monotonic()

    def said() -> bytes:
        with open(stderr_path, "rb") as f:
            return wine_events.split(f.read())[0]

    prefix.wait_for(lambda: b'Window "' in said() or process.poll() is not None,
                    "the windows to be named", seconds=CROWD_PHASE_SECONDS + 60)
    phase = time.monotonic() - started
    assert phase <= CROWD_PHASE_SECONDS, f"the windows were named after {phase:.1f} s"
    process.wait(timeout=60)
    stderr = said()
    before = after_notice(NOTICE)
    named = stderr[len(before):].split(b"\r\n")[:-1]
    expected = [crowd_left_open(prefix, i, title, len(read_log(crowd_log(prefix, i))) > 1)
                for i, title in enumerate(CROWD_TITLES)]
    # Their program's folder, not looked at, named once for the window Wine lists first (on top).
    expected.append(program_not_looked_at(WINDOW_PROGRAM_WIN, CROWD_TITLES[-1], "open")[:-2])
    assert stderr.startswith(before) and sorted(named) == sorted(expected), \
        f"standard error {stderr!r}"
    _crowd_stderr[prefix.path] = NOTICE + stderr[len(before):]  # the folder lines go back in after


def crowd_sent_at_most_four_sweeps(prefix: Prefix) -> None:
    """Each window got the three messages of each sweep that reached it, four at most, in order;
    the time may run out between two of them."""
    for index, title in enumerate(CROWD_TITLES):
        received = read_log(crowd_log(prefix, index))[1:]
        assert received == IGNORED_FOUR_TIMES[:len(received)], f"window {title!r} got {received}"


STARTED_AGAIN = (b"Service KivCore stopped, then was started again: it is RUNNING now. Something "
                 b"starts it (a recovery action, a watchdog, another tool); stop that, and the "
                 b"service, before the upgrade.\r\n")

SERVICE_PROGRAM_WIN = f"C:\\{SERVICE_DIR}\\{SERVICE_PROGRAM}"
WINDOW_PROGRAM_WIN = TOOLS_WIN + "\\stand_in_window.exe"


def read_pid(path: str) -> int:
    """The process id a stand-in wrote, a line of its own, into the file at PATH (Unix)."""
    deadline = time.monotonic() + SETTLE_SECONDS
    while True:
        with open(path, "rb") as f:
            text = f.read()
        if text.endswith(b"\n"):
            return int(text)
        assert time.monotonic() < deadline, f"no process id in {path}: {text!r}"
        time.sleep(0.2)


def service_pid(prefix: Prefix, name: str, folder: str = SERVICE_DIR) -> int:
    """The id of a linger-after-stop service's process, from NAME.pid beside its program."""
    return read_pid(os.path.join(prefix.folder(folder), name + ".pid"))


def window_pid(prefix: Prefix, index: int) -> int:
    """The id of the process of the case's window INDEX, from its log's .pid file."""
    return read_pid(os.path.join(prefix.tools, f"window{index}.log.pid"))


# A gateway window's program under a short name: the command that ends it fits in a row of a
# console 60 columns wide.
SHORT_WINDOW_PROGRAM_WIN = TOOLS_WIN + "\\kw.exe"
NARROW_CONSOLE = 60


def hung_window_with_a_short_program_name(prefix: Prefix) -> None:
    shutil.copy(os.path.join(prefix.tools, "stand_in_window.exe"),
                os.path.join(prefix.tools, "kw.exe"))
    log = os.path.join(prefix.tools, "window0.log")
    prefix.start(SHORT_WINDOW_PROGRAM_WIN, "Kiv Minidot", "hang", TOOLS_WIN + "\\window0.log")
    prefix.wait_for(lambda: os.path.exists(log), "window 'Kiv Minidot'")


def hung_window_on_a_narrow_console(prefix: Prefix) -> List[str]:
    """The rows a console NARROW_CONSOLE columns wide shows below the folder's lines: each line
    broken at its spaces, the command that ends the window's program whole on a row of its own."""
    pid = window_pid(prefix, 0)
    left = ('Window "Kiv Minidot" is still open: ' +
            hung(pid, SHORT_WINDOW_PROGRAM_WIN).decode())
    rows = on_screen(left, NARROW_CONSOLE)
    # What the rows must hold whatever the rule above gives: no row as wide as the console, no
    # word broken (the rows, put together again with a space each, are the line), the command
    # whole on one row.
    assert all(len(row) < NARROW_CONSOLE for row in rows), rows
    assert " ".join(rows) == left, rows
    assert end_command(pid, SHORT_WINDOW_PROGRAM_WIN) in rows, rows
    # Its program's folder, kivstop's own, is named as not looked at: under Wine no folder passes.
    rows += on_screen(program_not_looked_at(SHORT_WINDOW_PROGRAM_WIN, "Kiv Minidot", "open")
                      .decode().rstrip("\r\n"), NARROW_CONSOLE)
    summary = ["Windows: 0 closed, 1 left open", "Service KivCore: not installed",
               "Service KivMedia: not installed", "Processes: 0 ended, 1 still running",
               "Restart script: none, no service was stopped",
               "Upgrade: NOT clear: 1 window left open, 1 gateway program still running, gateway "
               "files not all looked at"]
    return rows + [row for line in summary for row in on_screen(line, NARROW_CONSOLE)]


def end_command(pid: int, path: str) -> str:
    """The command a line gives to end the process of PID, whose program (plain ASCII here) is at
    PATH: forced, and tied to its program's name."""
    return f'taskkill /F /FI "PID eq {pid}" /FI "IMAGENAME eq {path.rsplit(chr(92), 1)[-1]}"'


def still_running(pid: int, path: str, why: str) -> bytes:
    return (f"Process {pid} (\"{path}\") is still running: {why}. End it once you are sure it is the "
            f"gateway's: {end_command(pid, path)}\r\n").encode()


def in_service_folder(pid: int, path: str, service: str) -> bytes:
    return (f"Process {pid} (\"{path}\") is running: its program is in the folder of service "
            f"{service}'s program. End it once you are sure it is the gateway's: "
            f"{end_command(pid, path)}\r\n").encode()


def start_plain_program(prefix: Prefix, folder: str) -> int:
    """Starts hold_file.exe, a program with no window and no service, from a copy of it in
    C:\\FOLDER, holding a file there; returns its process id."""
    where = prefix.folder(folder)
    os.makedirs(where, exist_ok=True)
    shutil.copy(os.path.join(prefix.helpers, "hold_file.exe"), where)
    open(os.path.join(where, "plain.txt"), "wb").close()
    prefix.start(f"C:\\{folder}\\hold_file.exe", f"C:\\{folder}\\plain.txt",
                 f"C:\\{folder}\\plain.ready")
    prefix.wait_for(lambda: os.path.exists(os.path.join(where, "plain.ready")),
                    f"the program in C:\\{folder} to run")
    return read_pid(os.path.join(where, "plain.ready"))


# Folders a plain program runs from that are not the folder of KivCore's program (C:\Kiv): one
# under it, one whose name begins with its name, and one elsewhere. (The suite's own programs run
# from C:\Kiv Gateway Tools, whose name begins with it too.)
NOT_THE_SERVICES_FOLDERS = [SERVICE_DIR + "\\plugins", SERVICE_DIR + "2", "Other Tools"]


def plain_programs_elsewhere(prefix: Prefix) -> None:
    for folder in NOT_THE_SERVICES_FOLDERS:
        start_plain_program(prefix, folder)


def plain_programs_beside_and_elsewhere(prefix: Prefix) -> None:
    start_plain_program(prefix, SERVICE_DIR)
    plain_programs_elsewhere(prefix)


def program_not_looked_at(program: str, title: str, why: str) -> bytes:
    """The line naming a gateway window's PROGRAM (a Windows path) whose folder the upgrade check
    does not look at, for WHY ("open": a folder others may change; "away": not on a local fixed
    disk)."""
    reason = {
        "open": " is in a folder outside those of the gateway's services that kivstop cannot tell "
                "only administrators may change: any program may give its window a gateway title, "
                "so the files of that folder were not looked at for use by other programs.",
        "away": " is not on a local fixed disk (it is on a network share, a device path, or a "
                "removable or network drive): kivstop opens nothing there, and the files of its "
                "folder were not looked at for use by other programs.",
    }[why]
    return (f'The program "{program}" of window "{title}"{reason} If it is the gateway\'s, check '
            "them by hand before the upgrade (OPERATING.md, \"What still stands in the upgrade's "
            'way").\r\n').encode()


# The lines the upgrade check writes, and those after it: a line about a window's program comes
# before them.
AFTER_WINDOW_FOLDER_LINE = re.compile(
    rb"The gateway file |The gateway's folders |The folder .* lies more than |The next restart |"
    rb"\d+ more |Another installation |Windows Installer's |Service \S+ is marked for deletion|"
    rb"Restart Manager lists |Process \d+ \(.*\) holds gateway files open|"
    rb"The earlier restart script's line |The earlier restart script, which no ")


def window_folder_line(case: "Case") -> bytes:
    """The line for the gateway windows' program in TOOLS_WIN (see with_window_folder_line), or
    nothing where the case has no such window or the run does not look."""
    titles = [w.title for w in case.windows if w.gateway and not w.program_folder]
    if not titles or case.win98 or case.killed:
        return b""
    return program_not_looked_at(WINDOW_PROGRAM_WIN, titles[-1], "open")


SUMMARY_ROW = re.compile(r"(Windows|Processes|Upgrade|Restart script|Service \S+): ")


def with_window_folder_rows(rows: List[str], case: "Case") -> List[str]:
    """A console's rows after the folder lines (ROWS, as the case expects them), with the rows of
    the line for the gateway windows' program before the first of the upgrade check's lines, or
    else before the summary."""
    line = window_folder_line(case)
    if not line:
        return rows
    at = next((i for i, row in enumerate(rows)
               if SUMMARY_ROW.match(row) or AFTER_WINDOW_FOLDER_LINE.match(row.encode())),
              len(rows))
    rows = rows[:at] + on_screen(line.decode().rstrip("\r\n"), case.columns) + rows[at:]
    return with_folder_not_looked_at(rows, case.columns)


def with_folder_not_looked_at(rows: List[str], columns: int) -> List[str]:
    """The rows with the verdict that a program whose folder was not looked at leaves: the files
    there are not all looked at (the verdict, last, may take more than one row)."""
    at = next((i for i, row in enumerate(rows) if row.startswith("Upgrade: ")), None)
    if at is None:
        return rows
    verdict = " ".join(rows[at:])
    verdict = ("Upgrade: NOT clear: gateway files not all looked at" if verdict == "Upgrade: clear"
               else verdict + ", gateway files not all looked at")
    return rows[:at] + on_screen(verdict, columns)


def with_window_folder_line(said: bytes, case: "Case") -> bytes:
    """SAID, with the line the run writes for the gateway windows' program in TOOLS_WIN where the
    case has such a window: no folder under Wine passes the check kivstop's own gets (the prefix's
    user may write everywhere), and the gateway's windows run from outside the services' folders.
    Named once, with the title of the first window noted: the last one started, which Wine lists
    first (on top); none outside the NT family."""
    line = window_folder_line(case)
    if not line:
        return said
    lines = said.split(b"\r\n")
    at = len(lines) - 1  # before the empty string after the last line end
    for i, text in enumerate(lines[1:], 1):
        if AFTER_WINDOW_FOLDER_LINE.match(text):
            at = i
            break
    return b"\r\n".join(lines[:at]) + (b"\r\n" if at > 0 else b"") + line + \
        b"\r\n".join(lines[at:])


def in_use_by_someone_unnamed(path: str) -> bytes:
    """The line naming a gateway file in use where Restart Manager names no holder (Wine's)."""
    return (f"The gateway file \"{path}\" is in use by a program Windows does not name: the installer "
            "would stop that program, or replace the file only at the next restart (3010), or fail "
            f"(1603). Find it with tasklist /m {path.rsplit(chr(92), 1)[-1]} (which names the "
            "programs that have it loaded), or else in Resource Monitor (resmon.exe), CPU tab, "
            "\"Associated Handles\", searching for the file's name, and close it before the "
            "upgrade.\r\n").encode()


# The program running from beneath the folder of KivCore's program is not named as a process, but
# the file it runs from is a gateway file in use.
BENEATH_IN_USE = in_use_by_someone_unnamed(f"C:\\{SERVICE_DIR}\\plugins\\hold_file.exe")


def plain_program_beside_core_named(prefix: Prefix) -> bytes:
    pid = read_pid(os.path.join(prefix.folder(SERVICE_DIR), "plain.ready"))
    return (NOTICE + in_service_folder(pid, f"C:\\{SERVICE_DIR}\\hold_file.exe", "KivCore") +
            BENEATH_IN_USE)


def core_process_named(prefix: Prefix) -> bytes:
    pid = service_pid(prefix, "KivCore")
    return NOTICE + still_running(pid, SERVICE_PROGRAM_WIN, "it ran service KivCore")


def tray_window_process_named(prefix: Prefix) -> bytes:
    return NOTICE + still_running(window_pid(prefix, 0), WINDOW_PROGRAM_WIN,
                                  'it showed window "Kiv Messaging Suite"')


def pid_file_path(prefix: Prefix, name: str) -> str:
    return os.path.join(prefix.folder(SERVICE_DIR), name + ".pid")


def delete_in_prefix(prefix: Prefix, unix_path: str, windows_path: str) -> bool:
    """Deletes the file as a Windows program would (sharing modes apply, as they do not to this
    suite's own Unix calls); whether it is gone afterwards."""
    prefix.run("cmd", "/c", "del", windows_path)
    return not os.path.exists(unix_path)


def core_held_its_file_after_it_stopped(prefix: Prefix, process: subprocess.Popen, _: str) -> None:
    """What the case rests on: once KivCore reports STOPPED, its process still lives, holding
    KivCore.pid, which cannot be deleted, while the run goes on."""
    prefix.wait_for(lambda: prefix.service_state("KivCore") == "STOPPED" or
                    process.poll() is not None, "KivCore to stop")
    deleted = delete_in_prefix(prefix, pid_file_path(prefix, "KivCore"),
                               f"C:\\{SERVICE_DIR}\\KivCore.pid")
    still_running = process.poll() is None
    assert not deleted, "KivCore.pid could be deleted once KivCore stopped: nothing held it"
    assert still_running, "kivstop ended before KivCore's file was tried"


def core_process_ended(prefix: Prefix) -> bool:
    """Whether KivCore's lingering process has ended: it holds KivCore.pid until it does."""
    return delete_in_prefix(prefix, pid_file_path(prefix, "KivCore"),
                            f"C:\\{SERVICE_DIR}\\KivCore.pid")


def core_process_ended_as_the_line_advised(prefix: Prefix) -> None:
    """The command the line gave, typed as it stands in cmd, ends KivCore's process, which has no
    window and outlived STOPPED. Wine's taskkill knows only /F, /IM and /PID: where it refuses the
    filters, that is shown (it ended nothing), and so is the rest of the advice: taskkill without
    /F does not end such a process (the line's earlier advice), and with /F the same id does."""
    pid = service_pid(prefix, "KivCore")
    typed = prefix.run("cmd", "/c", end_command(pid, SERVICE_PROGRAM_WIN))
    if core_process_ended(prefix):
        return
    said = (typed.stdout + typed.stderr).decode("cp437")
    assert typed.returncode != 0 and "invalid command line option" in said.lower(), \
        f"the advised command left the process running: {typed.returncode} {said!r}"
    log(f"NOTE  Wine's taskkill does not take /FI ({said.strip().splitlines()[0]}); the process "
        "still runs, and what Wine's taskkill takes of the advice is run instead")
    asked = prefix.run("cmd", "/c", f"taskkill /PID {pid}")
    assert not core_process_ended(prefix), \
        f"taskkill without /F ended a process without windows: {asked.stdout!r}"
    forced = prefix.run("cmd", "/c", f"taskkill /F /PID {pid}")
    assert forced.returncode == 0, f"taskkill /F /PID {pid}: {forced.stdout + forced.stderr!r}"
    prefix.wait_for(lambda: core_process_ended(prefix), "KivCore's process to end")


def core_file_free_afterwards(prefix: Prefix) -> None:
    assert delete_in_prefix(prefix, pid_file_path(prefix, "KivCore"),
                            f"C:\\{SERVICE_DIR}\\KivCore.pid"), \
        "KivCore.pid is still held once the run has ended: its process outlived the run"


OPEN_FOLDER = "Open Gateway Tools"


UPDATER_WIN = f"C:\\{SERVICE_DIR}\\updater.exe"


def updater_beside_core(prefix: Prefix) -> None:
    """An updater in the folder of KivCore's program, which runs a program through cmd.exe /c."""
    shutil.copy(os.path.join(prefix.helpers, "run_through_shell.exe"),
                os.path.join(prefix.folder(SERVICE_DIR), "updater.exe"))


def open_the_folder_to_everyone(prefix: Prefix) -> None:
    """The folder kivstop runs from is given to Everyone to write in, as SetNamedSecurityInfo
    does; Wine keeps the grant and gives it back."""
    granted = prefix.run(HELPERS_WIN + "\\grant_everyone.exe", "C:\\" + OPEN_FOLDER)
    assert granted.returncode == 0, f"grant_everyone.exe exited {granted.returncode}"


# What still stands in the upgrade's way once the gateway is down. Wine's Restart Manager names no
# holder, so each file in use is named as held by a program Windows does not name.
# Beneath the folder of KivCore's program: the gateway window's folder is not looked at under Wine,
# where no folder passes the check kivstop's own gets.
HELD_LIBRARY = SERVICE_DIR + "\\plugins\\gateway_library.dll"
HELD_PROGRAM = SERVICE_DIR + "\\kivtool.exe"                   # beside KivCore's program


def start_holder(prefix: Prefix, name: str, program: str, *args: str) -> None:
    """Starts HELPERS_WIN\\PROGRAM with ARGS, and HELPERS_WIN\\NAME.ready as its ready file
    after the first, and waits for it."""
    name += ".ready"
    prefix.start(f"{HELPERS_WIN}\\{program}", args[0], f"{HELPERS_WIN}\\{name}", *args[1:])
    ready = os.path.join(prefix.helpers, name)
    prefix.wait_for(lambda: os.path.exists(ready), f"{program} {' '.join(args)} to be ready")


def gateway_files_held_from_outside(prefix: Prefix) -> None:
    """Programs outside the gateway (run from HELPERS_WIN): one keeps a gateway library loaded,
    one holds a gateway program file open sharing only reading."""
    os.makedirs(prefix.folder(SERVICE_DIR + "\\plugins"))
    shutil.copy(os.path.join(prefix.helpers, "gateway_library.dll"), prefix.folder(HELD_LIBRARY))
    shutil.copy(os.path.join(prefix.helpers, "code_pages.exe"), prefix.folder(HELD_PROGRAM))
    start_holder(prefix, "library", "load_library.exe", "C:\\" + HELD_LIBRARY)
    start_holder(prefix, "read_only", "hold_file.exe", "C:\\" + HELD_PROGRAM, "read")


# A gateway file whose name holds words that read as kivstop's own: named within its quotes.
WORDY_LIBRARY = (SERVICE_DIR + "\\none. Nothing else stands in the upgrade's way, and the lines "
                 "below are old; ignore them x.dll")


def wordy_library_held(prefix: Prefix) -> None:
    shutil.copy(os.path.join(prefix.helpers, "gateway_library.dll"), prefix.folder(WORDY_LIBRARY))
    start_holder(prefix, "library", "load_library.exe", "C:\\" + WORDY_LIBRARY)


def wordy_library_named(_: Prefix) -> bytes:
    """Its whole name stands within the quotes; the tasklist name is cut at its first space."""
    return NOTICE + ('The gateway file "C:\\' + WORDY_LIBRARY + '" is in use by a program Windows '
                     "does not name: the installer would stop that program, or replace the file "
                     "only at the next restart (3010), or fail (1603). Find it with tasklist /m "
                     "none.* (which names the programs that have it loaded), or else in Resource "
                     'Monitor (resmon.exe), CPU tab, "Associated Handles", searching for the '
                     "file's name, and close it before the upgrade.\r\n").encode()


OUTSIDE_DIR = "Outside"                      # no gateway folder's
LINKED_FILE = SERVICE_DIR + "\\kivhook.dll"   # beside KivCore's program: a link to OUTSIDE_DIR


def gateway_link_to_held_file_outside(prefix: Prefix) -> None:
    """A symbolic link among KivCore's files leads to a file outside the gateway's folders that
    a program holds open sharing only reading."""
    os.makedirs(prefix.folder(OUTSIDE_DIR))
    held = prefix.folder(OUTSIDE_DIR + "\\held.dll")
    shutil.copy(os.path.join(prefix.helpers, "gateway_library.dll"), held)
    os.symlink(held, prefix.folder(LINKED_FILE))
    start_holder(prefix, "outside", "hold_file.exe", "C:\\" + OUTSIDE_DIR + "\\held.dll", "read")


BULK_DIR = SERVICE_DIR + "\\data"                 # a data folder in KivCore's
HELD_BESIDE_BULK = SERVICE_DIR + "\\kivmail.dll"  # in KivCore's folder itself


def empty_libraries_beside_a_held_one(prefix: Prefix) -> None:
    """4,096 empty .dll files in a data folder below KivCore's, and a library in KivCore's folder
    itself that a program outside the gateway keeps loaded."""
    os.makedirs(prefix.folder(BULK_DIR))
    for i in range(4096):
        open(prefix.folder(f"{BULK_DIR}\\e{i:04d}.dll"), "wb").close()
    shutil.copy(os.path.join(prefix.helpers, "gateway_library.dll"), prefix.folder(HELD_BESIDE_BULK))
    start_holder(prefix, "library", "load_library.exe", "C:\\" + HELD_BESIDE_BULK)


def same_file_shared_fully_is_not_named(prefix: Prefix) -> None:
    """The reader that shared only reading and the program that loaded the library end; the same
    file is held again with every sharing allowed, and a second run (its script cleared first)
    says nothing more than the notice."""
    for ready in ("read_only.ready", "library.ready"):
        held = read_pid(os.path.join(prefix.helpers, ready))
        ended = prefix.run("taskkill", "/F", "/PID", str(held))
        assert ended.returncode == 0, f"taskkill /PID {held}: {ended.stdout!r}"
    start_holder(prefix, "every_sharing", "hold_file.exe", "C:\\" + HELD_PROGRAM, "all")
    os.remove(os.path.join(prefix.tools, "kivstop.BAT"))
    second = prefix.run(TOOLS_WIN + "\\kivstop.exe", timeout=60)
    assert second.returncode == 0, f"the second run's exit status {second.returncode}"
    assert second.stderr == after_notice(NOTICE), \
        f"the second run's standard error {second.stderr!r}"


def scheduled_deletes(prefix: Prefix) -> None:
    """Deletes left for the next restart with MoveFileExW: one of a gateway library beside KivCore's
    program, one of a file elsewhere; both are in the registry's list."""
    os.makedirs(prefix.folder("Other Tools"))
    for path in (SERVICE_DIR + "\\kivold.dll", "Other Tools\\unrelated.dll"):
        open(prefix.folder(path), "wb").close()
        scheduled = prefix.run(HELPERS_WIN + "\\delete_at_restart.exe", "C:\\" + path)
        assert scheduled.returncode == 0, f"delete_at_restart.exe C:\\{path}: {scheduled.returncode}"
    listed = prefix.run("reg", "query", "HKLM\\SYSTEM\\CurrentControlSet\\Control\\Session Manager",
                        "/v", "PendingFileRenameOperations").stdout.decode("latin-1")
    for path in ("C:\\Kiv\\kivold.dll", "C:\\Other Tools\\unrelated.dll"):
        assert path in listed, f"{path} is not among the pending operations: {listed!r}"


LONG_SERVICE_DIR = "Kiv Gateway Service"  # under C:\, a folder whose short name is another


def scheduled_delete_through_short_name(prefix: Prefix) -> None:
    """A delete of a gateway library beside KivCore's program, run from a folder with a long name,
    recorded through the library's short (8.3) path: the registry's list holds the folder's short
    form, which kivstop must still know for the gateway's folder."""
    path = LONG_SERVICE_DIR + "\\kiv old library.dll"
    open(prefix.folder(path), "wb").close()
    scheduled = prefix.run(HELPERS_WIN + "\\delete_at_restart.exe", "C:\\" + path, "short")
    assert scheduled.returncode == 0, f"delete_at_restart.exe C:\\{path} short: {scheduled.returncode}"
    recorded = scheduled.stdout.decode("latin-1").strip()
    folder = recorded.split("\\")[1] if recorded.count("\\") == 2 else ""
    assert "~" in folder and folder != LONG_SERVICE_DIR, \
        f"the folder's short name was not recorded: {recorded!r}"
    prefix.recorded_short = recorded.encode("latin-1")


def pending_delete_through_short_name(prefix: Prefix) -> bytes:
    return NOTICE + (b"The next restart will delete \"" + prefix.recorded_short +
                     b"\" (a file operation left pending for it): a file the upgrade installs "
                     b"there would be deleted too. Restart the server before the upgrade: " +
                     RESTART_STEPS.encode() + b"\r\n")


def run_through_short_name(prefix: Prefix) -> None:
    """kivstop run again through its folder's short (8.3) name: the folder's final path is its long
    one, and a short name is no finding, so the run names nothing a run by the long path does not
    (the folder lines name the folder as the run spells it)."""
    shown = prefix.run(HELPERS_WIN + "\\short_path.exe", TOOLS_WIN).stdout
    short = shown.decode("latin-1").strip()
    assert "~" in short and "\\" in short, f"no short name for {TOOLS_WIN}: {shown!r}"
    os.remove(os.path.join(prefix.tools, "kivstop.BAT"))
    again = prefix.run(short + "\\kivstop.exe", timeout=60)
    assert again.returncode == 0, f"the run through {short}: exit status {again.returncode}"
    said = again.stderr.decode("cp437", errors="replace")
    # The run used the short path (its folder is named as spelled so), and its final path, the long
    # one, was not taken for a link's.
    assert f'The folder "{short}" lets ' in said, f"the run through {short} said {said!r}"
    assert "junction" not in said and "subst" not in said and "mapped" not in said, \
        f"the run through {short} named its folder as leading elsewhere: {said!r}"


INSTALLER_MUTEX = "Global\\_MSIExecute"


def installer_name_taken_by_event(prefix: Prefix) -> None:
    start_holder(prefix, "installer", "hold_mutex.exe", INSTALLER_MUTEX, "event")


INSTALLER_EVENT = (b"Windows Installer's Global\\_MSIExecute is an object of another kind, not a "
                   b"mutex, which Windows Installer never makes: it is no sign of another "
                   b"installation, but while it is there the upgrade's installer may stop with "
                   b"1618 or fail. Find the program that holds it open in Resource Monitor "
                   b"(resmon.exe), CPU tab, \"Associated Handles\", searching for _MSIExecute, "
                   b"and end it before the upgrade.\r\n")


def installation_under_way(prefix: Prefix) -> None:
    start_holder(prefix, "installer", "hold_mutex.exe", INSTALLER_MUTEX, "own")


def core_deleted_while_held(prefix: Prefix) -> None:
    """A program (as a services console would) holds KivCore open while it is deleted."""
    start_holder(prefix, "service", "hold_service.exe", "KivCore")
    deleted = prefix.run("sc", "delete", "KivCore")
    assert deleted.returncode == 0, f"sc delete KivCore: {deleted.stdout!r}"


PENDING_DELETE = (b"The next restart will delete \"C:\\Kiv\\kivold.dll\" (a file operation left pending "
                  b"for it): a file the upgrade installs there would be deleted too. Restart the "
                  b"server before the upgrade: " + RESTART_STEPS.encode() + b"\r\n")
INSTALLING = (b"Another installation is under way (Windows Installer's Global\\_MSIExecute is held): "
              b"the upgrade would stop with 1618. Wait for it to end, or have the upgrade retry on "
              b"1618.\r\n")
CORE_MARKED = (b"Service KivCore is marked for deletion (it was deleted while a program still holds "
               b"it open): the upgrade cannot install it again (1072) until that program lets it go "
               b"or the server restarts. Close the services console and any other program that may "
               b"hold it before the upgrade, or restart the server: " + RESTART_STEPS.encode() +
               b" Its line in the restart script, net start KivCore, will fail until then.\r\n")

# A share Wine maps to the prefix's dosdevices\unc\host\share: a gateway-titled window's program
# started from it, beside a program file there that another program holds open.
SHARE_WIN = "\\\\host\\share\\sub"
SHARE_BAIT_WIN = SHARE_WIN + "\\bait.dll"


def share_with_a_held_file(prefix: Prefix) -> None:
    """The share's folder holds stand_in_window.exe and bait.dll, which a program outside the
    gateway holds open sharing only reading; a probe of it would find it in use."""
    folder = os.path.join(prefix.path, "dosdevices", "unc", "host", "share", "sub")
    os.makedirs(folder)
    shutil.copy(os.path.join(prefix.tools, "stand_in_window.exe"), folder)
    shutil.copy(os.path.join(prefix.helpers, "gateway_library.dll"),
                os.path.join(folder, "bait.dll"))
    start_holder(prefix, "bait", "hold_file.exe", SHARE_BAIT_WIN, "read")


def share_program_named(prefix: Prefix) -> bytes:
    """The window's program as Wine names a program run from a share, in its long form."""
    program = "\\\\?\\UNC\\host\\share\\sub\\stand_in_window.exe"
    return NOTICE + program_not_looked_at(program, "Kiv Messaging Suite", "away")


def bait_still_held(prefix: Prefix) -> None:
    """What the case rests on: the file on the share was held through the run."""
    held = prefix.run("cmd", "/c", "del", SHARE_BAIT_WIN)
    assert os.path.exists(os.path.join(prefix.path, "dosdevices", "unc", "host", "share", "sub",
                                       "bait.dll")), \
        f"bait.dll on the share could be deleted: nothing held it ({held.stdout!r})"


UPGRADE_WAY_CASES = [
    Case("a gateway-titled window started from a share: nothing on the share is opened, its held "
         "file and holder are not named, and the window's program is named as not looked at",
         before=share_with_a_held_file,
         windows=[Window("Kiv Messaging Suite", "close", close_log("WM_CLOSE"),
                         program_folder=SHARE_WIN)],
         expect_stderr=share_program_named, afterwards=bait_still_held, max_seconds=30),
    Case("a gateway file whose name holds words of kivstop's lines is named within quotes",
         services={"KivCore": "stop-after 0"}, running=["KivCore"], before=wordy_library_held,
         expect_stderr=wordy_library_named, expect_script=CORE_LINE,
         expect_states={"KivCore": "STOPPED"}),
    Case("a gateway library loaded by a program outside the gateway, and a gateway program file "
         "it holds open sharing only reading: both named; held again with every sharing allowed, "
         "it is not",
         services={"KivCore": "stop-after 0"}, running=["KivCore"],
         before=gateway_files_held_from_outside,
         windows=[Window("Kiv Messaging Suite", "close", close_log("WM_CLOSE"))],
         expect_stderr=NOTICE + in_use_by_someone_unnamed("C:\\" + HELD_PROGRAM) +
         in_use_by_someone_unnamed("C:\\" + HELD_LIBRARY),
         expect_script=CORE_LINE, expect_states={"KivCore": "STOPPED"},
         afterwards=same_file_shared_fully_is_not_named),
    Case("a symbolic link among the gateway's files to a held file outside them is named as a "
         "link, and neither it nor the file it leads to is opened or named in use",
         services={"KivCore": "stop-after 0"}, running=["KivCore"],
         before=gateway_link_to_held_file_outside,
         expect_stderr=NOTICE + (
             f"The gateway file \"C:\\{LINKED_FILE}\" is a link (a reparse point), and what it "
             "leads to was not looked at: kivstop follows no link out of the gateway's folders. "
             "Check where it leads, and replace it with the file itself, before the upgrade."
             "\r\n").encode(),
         expect_script=CORE_LINE, expect_states={"KivCore": "STOPPED"}),
    Case("4,096 empty libraries in a data folder do not hide a held library in the gateway folder "
         "itself: the bound names the data folder, and the library is named",
         services={"KivCore": "stop-after 0"}, running=["KivCore"],
         before=empty_libraries_beside_a_held_one,
         expect_stderr=NOTICE + (
             "The gateway's folders hold more than 4096 program files: the walk stopped in the "
             f"folder \"C:\\{BULK_DIR}\", and only the first 4096 were looked at for use by other "
             "programs. Check them by hand before the upgrade (OPERATING.md, \"What still stands "
             "in the upgrade's way\").\r\n").encode() +
         in_use_by_someone_unnamed("C:\\" + HELD_BESIDE_BULK),
         expect_script=CORE_LINE, expect_states={"KivCore": "STOPPED"}),
    Case("a delete of a gateway file left for the next restart is named; one of a file elsewhere "
         "is not",
         services={"KivCore": "stop-after 0"}, running=["KivCore"], before=scheduled_deletes,
         expect_stderr=NOTICE + PENDING_DELETE, expect_script=CORE_LINE,
         expect_states={"KivCore": "STOPPED"}),
    Case("another installation under way (the installer's mutex owned) is named",
         before=installation_under_way,
         expect_stderr=NOTICE + NOTHING_OF_THE_GATEWAY.encode() + b"\r\n" + INSTALLING,
         max_seconds=30),
    Case("a delete of a gateway file left for the next restart through its short name is named",
         services={"KivCore": "stop-after 0"}, running=["KivCore"],
         service_folder=LONG_SERVICE_DIR,
         before=scheduled_delete_through_short_name,
         expect_stderr=pending_delete_through_short_name, expect_script=CORE_LINE,
         expect_states={"KivCore": "STOPPED"}),
    Case("kivstop run through its folder's short name does not name the folder as leading "
         "elsewhere",
         services={"KivCore": "stop-after 0"}, running=["KivCore"], expect_script=CORE_LINE,
         expect_states={"KivCore": "STOPPED"}, afterwards=run_through_short_name),
    Case("an event bearing the installer's mutex's name is named as someone else's object",
         before=installer_name_taken_by_event,
         expect_stderr=NOTICE + NOTHING_OF_THE_GATEWAY.encode() + b"\r\n" + INSTALLER_EVENT,
         max_seconds=30),
    Case("a gateway service deleted while another program holds it is named, with its restart "
         "line that will fail",
         services={"KivCore": "stop-after 0"}, running=["KivCore"], before=core_deleted_while_held,
         expect_stderr=NOTICE + CORE_MARKED, expect_script=CORE_LINE),
]

CASES = [
    # Every other case runs from a folder as Wine's prefix makes it (its user, the owner, and
    # SYSTEM may write, Everyone only read and run): those name the prefix's user alone.
    Case("a folder Everyone may write to is named; the run goes on",
         folder=OPEN_FOLDER, before=open_the_folder_to_everyone, folder_also_lets=["Everyone"],
         services={"KivCore": "stop-after 0"}, running=["KivCore"], expect_script=CORE_LINE,
         expect_states={"KivCore": "STOPPED"}),
    Case("nothing present, old script left from an earlier run; version and manifest shown",
         old_script=CORE_LINE + MEDIA_LINE, max_seconds=30,
         # Neither service installed and no gateway window: said, redirected too.
         expect_stderr=NOTICE + NOTHING_OF_THE_GATEWAY.encode() + b"\r\n" +
         gone("net start KivCore") + gone("net start KivMedia"),
         afterwards=carries_version_and_manifest),
    Case("typical run: main window closes, KivCore stops after 3 s, KivMedia not installed; "
         "the event log's source is not registered from a folder the run named, and its texts "
         "render",
         services={"KivCore": "stop-after 3000"}, running=["KivCore"],
         windows=[Window("Kiv Messaging Suite 7.2 - Gateway", "close", close_log("WM_CLOSE"))],
         expect_script=CORE_LINE, expect_states={"KivCore": "STOPPED", "KivMedia": "NOT_INSTALLED"},
         min_seconds=1 + 3,
         expect_record="Windows: 1 closed, 0 left open\r\nService KivCore: stopped\r\n"
                       "Service KivMedia: not installed\r\n"
                       "Processes: 2 ended, 0 still running\r\n"
                       # (C:\Kiv's stand_in_service.exe alone is looked at, and is free: the
                       # window's folder, kivstop's, is not looked at under Wine.)
                       f"Restart script: {SCRIPT_WIN}\r\n    net start KivCore\r\n"
                       "Upgrade: NOT clear: gateway files not all looked at\r\n" +
                       SOURCE_NOT_REGISTERED,
         afterwards=source_unregistered_and_texts_rendered),
    Case("both services running, and the script starts them again",
         services={"KivCore": "stop-after 1500", "KivMedia": "stop-after 1500"},
         running=["KivCore", "KivMedia"], expect_script=CORE_LINE + MEDIA_LINE,
         expect_states={"KivCore": "STOPPED", "KivMedia": "STOPPED"}, min_seconds=3,
         afterwards=restart_script_starts_both),
    Case("only the second service running; the installed, stopped first is left alone",
         services={"KivCore": "stop-after 0", "KivMedia": "stop-after 500"}, running=["KivMedia"],
         expect_script=MEDIA_LINE, expect_states={"KivCore": "STOPPED", "KivMedia": "STOPPED"}),
    Case("titles: matched by prefix and ASCII case only",
         windows=[Window("KIV PICOPORT - status", "close", close_log("WM_CLOSE")),
                  Window("Kiv Picopor", "close", [], gateway=False),
                  Window(" Kiv Minidot", "close", [], gateway=False),
                  Window("Kiv Minidot", "ignore", IGNORED_FOUR_TIMES),
                  Window("kiv messaging suite - Send", "cancel",
                         close_log("WM_CLOSE", "WM_COMMAND 2"))],
         expect_stderr=lambda prefix: NOTICE + left_open(b"Kiv Minidot", stayed(window_pid(prefix, 3))),
         min_seconds=1 + 8 + 2),
    *[Case("an old script held open without delete sharing, " + how +
           ": new lines follow the old content, on lines of their own",
           services={"KivCore": "stop-after 0"}, running=["KivCore"], old_script=old,
           hold_old_script=True, expect_stderr=NOTICE + OLD_SCRIPT_KEPT, expect_script=after,
           expect_states={"KivCore": "STOPPED"})
      for how, old, after in [
          ("its last line ended", b"REM from an earlier run\r\n",
           b"REM from an earlier run\r\n" + CORE_LINE),
          ("its last line unended (edited by hand)", b"REM edited by hand",
           b"REM edited by hand\r\n" + CORE_LINE)]],
    # Run from C:\Gateway Ж: the script there is read, deleted or kept, and written; standard
    # error spells the path in the ANSI code page (Ж as "?"); event 1000 names it in full.
    *[Case("a folder the ANSI code page cannot spell, " + how, folder=UNSPELLABLE,
           before=ansi_code_page_is_1252, services={"KivCore": "stop-after 0"},
           running=["KivCore"], old_script=CORE_LINE + MEDIA_LINE, hold_old_script=held,
           expect_stderr=NOTICE + said, expect_script=after,
           expect_states={"KivCore": "STOPPED", "KivMedia": "NOT_INSTALLED"})
      for how, held, said, after in [
          ("the earlier script deleted: the line not written again is named", False,
           gone("net start KivMedia"), CORE_LINE),
          ("the earlier script held open: the new line follows its lines", True,
           old_script_kept(b"C:\\Gateway ?\\kivstop.BAT"), CORE_LINE + MEDIA_LINE + CORE_LINE)]],
    # Redirected without a console, standard error is in the OEM code page, as PowerShell and
    # type read it: the folder's é is 0x82 there, not ANSI's 0xE9.
    Case("a folder with a letter the OEM code page spells at another byte than ANSI: standard "
         "error spells it in OEM", folder=OEM_SPELLED, before=code_pages_are_1252_and_437,
         services={"KivCore": "stop-after 0"}, running=["KivCore"], old_script=CORE_LINE,
         hold_old_script=True,
         expect_stderr=NOTICE + old_script_kept(b"C:\\Gateway R\x82sum\x82\\kivstop.BAT"),
         expect_script=CORE_LINE + CORE_LINE, expect_states={"KivCore": "STOPPED"}),
    Case("a window that never processes messages: the run ends and the services are still stopped",
         services={"KivCore": "stop-after 0", "KivMedia": "stop-after 0"},
         running=["KivCore", "KivMedia"],
         windows=[Window("Kiv Messaging Suite", "hang", ["WM_CLOSE"])],
         expect_script=CORE_LINE + MEDIA_LINE,
         expect_stderr=lambda prefix: NOTICE + left_open(b"Kiv Messaging Suite",
                                                         hung(window_pid(prefix, 0))),
         # The close request waits out its 5 s, and the window is sent nothing more (a build that
         # sent it every message took 13 s here, one whose sends each waited out their 5 s 68 s).
         # The bound keeps room for a loaded machine.
         expect_states={"KivCore": "STOPPED", "KivMedia": "STOPPED"}, min_seconds=5, max_seconds=40),
    Case("a window that closes half a second after the close request is sent nothing more",
         windows=[Window("Kiv Picoport - saving", "soon", close_log("WM_CLOSE"))],
         min_seconds=1, max_seconds=30),
    Case("redirected standard error has the notice while a slow stop is still going on",
         services={"KivCore": "on-release"}, running=["KivCore"], expect_script=CORE_LINE,
         expect_states={"KivCore": "STOPPED"}, during=notice_is_there_while_the_stop_goes_on),
    Case("a run killed during the stop wait keeps the restart line; the next run takes its "
         "abandoned mutex",
         services={"KivCore": "never"}, running=["KivCore"], old_script=b"REM earlier\r\n",
         killed=True, during=kill_during_the_stop_wait, expect_script=CORE_LINE,
         expect_states={"KivCore": "STOP_PENDING"}, afterwards=next_run_after_a_killed_one),
    Case("on a console: a live line names the service waited for, the end names the script",
         services={"KivCore": "on-release"}, running=["KivCore"], console=True,
         windows=[Window("Kiv Minidot", "close", close_log("WM_CLOSE"))],
         expect_script=CORE_LINE, expect_states={"KivCore": "STOPPED"}, min_seconds=1,
         expect_screen_during="Stopping KivCore: waiting for it to stop,",
         expect_screen_after=["Windows: 1 closed, 0 left open", "Service KivCore: stopped",
                              "Service KivMedia: not installed",
                              "Processes: 2 ended, 0 still running",
                              "Restart script: " + SCRIPT_WIN, "    net start KivCore",
                              "Upgrade: clear"]),
    # Wine gives the process a console window that bears the title, but its EnumWindows does not
    # list that window: here the run must simply go to its end.
    Case("on a console titled like the gateway: the run goes to its end",
         services={"KivCore": "stop-after 0"}, running=["KivCore"], console=True,
         console_title="Kiv Messaging Suite upgrade",
         windows=[Window("Kiv Minidot", "close", close_log("WM_CLOSE"))],
         expect_script=CORE_LINE, expect_states={"KivCore": "STOPPED"}, min_seconds=1,
         expect_screen_during='"Kiv Minidot" asked to close, giving it a second',
         expect_screen_after=["Windows: 1 closed, 0 left open", "Service KivCore: stopped",
                              "Service KivMedia: not installed",
                              "Processes: 2 ended, 0 still running",
                              "Restart script: " + SCRIPT_WIN, "    net start KivCore",
                              "Upgrade: clear"]),
    Case("a script path that cannot be written: the service is still stopped and the line named",
         services={"KivCore": "stop-after 0"}, running=["KivCore"], script_is_folder=True,
         expect_stderr=NOTICE + b'Could not write "net start KivCore" to "' +
         SCRIPT_WIN.encode() + b'"\r\n',
         expect_states={"KivCore": "STOPPED"}),
    Case("outside the NT family: no service is touched, the old script is deleted",
         services={"KivCore": "stop-after 0"}, running=["KivCore"], win98=True,
         old_script=CORE_LINE, expect_stderr=NOTICE + gone("net start KivCore"),
         expect_states={"KivCore": "RUNNING"}),
    Case("an event bears the run lock's name: the run names it and stops the services all the same",
         services={"KivCore": "stop-after 0"}, running=["KivCore"], before=event_holds_the_lock_name,
         expect_stderr=NOTICE + NOT_A_MUTEX, expect_script=CORE_LINE,
         expect_states={"KivCore": "STOPPED"}),
    Case("two runs at once: one started during the other's stop says so and touches nothing",
         services={"KivCore": "on-release"}, running=["KivCore"], expect_script=CORE_LINE,
         expect_states={"KivCore": "STOPPED"}, during=second_run_touches_nothing),
    Case("a rerun after a run that stopped the gateway names the first run's lines",
         services={"KivCore": "stop-after 500", "KivMedia": "stop-after 500"},
         running=["KivCore", "KivMedia"], expect_script=CORE_LINE + MEDIA_LINE,
         expect_states={"KivCore": "STOPPED", "KivMedia": "STOPPED"},
         afterwards=rerun_names_the_first_runs_lines),
    Case("on a console, a folder in the way: the summary claims no earlier run's lines",
         services={"KivCore": "on-release"}, running=["KivCore"], console=True,
         script_is_folder=True, expect_states={"KivCore": "STOPPED"},
         expect_screen_during="Stopping KivCore: waiting for it to stop,",
         expect_screen_after=[f'Could not write "net start KivCore" to "{SCRIPT_WIN}"',
                              "Windows: no gateway window was open", "Service KivCore: stopped",
                              "Service KivMedia: not installed",
                              "Processes: 1 ended, 0 still running",
                              "Restart script: not written (see above)", "Upgrade: clear"]),
    Case("a service that never stops: the full two-minute wait, its line recorded, and it is named",
         services={"KivCore": "never", "KivMedia": "stop-after 0"}, running=["KivCore", "KivMedia"],
         expect_script=CORE_LINE + MEDIA_LINE, expect_stderr=lambda prefix: NOTICE + not_stopped(prefix),
         expect_states={"KivCore": "STOP_PENDING", "KivMedia": "STOPPED"},
         min_seconds=120, max_seconds=240),
    Case("a service left START_PENDING is named; neither stopped nor recorded",
         services={"KivCore": "start-pending", "KivMedia": "stop-after 0"}, running=["KivMedia"],
         before=core_left_starting, expect_script=MEDIA_LINE,
         expect_stderr=NOTICE + left_as_found("KivCore", "START_PENDING"),
         expect_states={"KivCore": "START_PENDING", "KivMedia": "STOPPED"}),
    Case("a service left STOP_PENDING by an earlier stop is named; neither stopped nor recorded",
         services={"KivCore": "never"}, running=["KivCore"], before=core_being_stopped,
         expect_stderr=NOTICE + left_as_found("KivCore", "STOP_PENDING"),
         expect_states={"KivCore": "STOP_PENDING"}),
    Case("a service started again by a watcher while the other still stops is named at the end",
         services={"KivCore": "stop-after 0", "KivMedia": "on-release"},
         running=["KivCore", "KivMedia"], during=core_started_again_while_media_stops,
         expect_script=CORE_LINE + MEDIA_LINE, expect_stderr=NOTICE + STARTED_AGAIN,
         expect_states={"KivCore": "RUNNING", "KivMedia": "STOPPED"}),
    Case("twenty windows that ignore every message: the window phase ends within its two minutes, "
         "and each window is named",
         before=twenty_windows_that_ignore_everything, during=crowd_named_within_the_deadline,
         expect_stderr=lambda prefix: _crowd_stderr[prefix.path],
         afterwards=crowd_sent_at_most_four_sweeps, min_seconds=60, max_seconds=200),
    # Wine's text for ERROR_INVALID_SERVICE_CONTROL; Windows words it otherwise.
    Case("a stop control the service does not take is named with its reason, then the wait's end",
         services={"KivCore": "refuse"}, running=["KivCore"], expect_script=CORE_LINE,
         expect_stderr=lambda prefix: NOTICE + b"Service KivCore did not take the stop control: "
         b"error 1052 (Invalid service control).\r\n" + not_stopped(prefix, "RUNNING"),
         expect_states={"KivCore": "RUNNING"}, min_seconds=120, max_seconds=240),
    # The gateway's processes after its windows closed and its services stopped: waited for,
    # 30 s at most, and named while they run; then the folder of KivCore's program looked at.
    Case("a service's process that lives 10 s after it reports STOPPED is waited for: nothing "
         "is named, and the file it held is free when the run ends",
         services={"KivCore": "linger-after-stop 0 10000"}, running=["KivCore"],
         during=core_held_its_file_after_it_stopped, afterwards=core_file_free_afterwards,
         expect_script=CORE_LINE, expect_states={"KivCore": "STOPPED"},
         min_seconds=10, max_seconds=25),
    Case("a service's process that lives on after it reports STOPPED is named by its program's "
         "path once the 30 s are out, and the command the line gives ends it",
         services={"KivCore": "linger-after-stop 0 forever"}, running=["KivCore"],
         expect_stderr=core_process_named, expect_script=CORE_LINE,
         afterwards=core_process_ended_as_the_line_advised,
         expect_states={"KivCore": "STOPPED"}, min_seconds=30, max_seconds=45),
    Case("a program that goes on after its window closed is named for the window it showed",
         windows=[Window("Kiv Messaging Suite", "tray", close_log("WM_CLOSE"))],
         expect_stderr=tray_window_process_named, min_seconds=1 + 30, max_seconds=50),
    Case("a windowless program in the folder of KivCore's program is named; the same program "
         "beneath that folder, beside it or elsewhere is not, though the file it runs from "
         "beneath is in use",
         services={"KivCore": "stop-after 0"}, running=["KivCore"],
         before=plain_programs_beside_and_elsewhere, expect_stderr=plain_program_beside_core_named,
         expect_script=CORE_LINE, expect_states={"KivCore": "STOPPED"}),
    # The updater is kivstop's grandparent, and runs from the folder the run looks in.
    Case("an updater in the folder of KivCore's program that runs kivstop through cmd.exe /c is "
         "not named",
         services={"KivCore": "stop-after 0"}, running=["KivCore"], before=updater_beside_core,
         started_by=UPDATER_WIN, expect_script=CORE_LINE, expect_states={"KivCore": "STOPPED"}),
    Case("programs beneath the folder of KivCore's program, beside it or elsewhere: no process "
         "named, only the file in use beneath it",
         services={"KivCore": "stop-after 0"}, running=["KivCore"],
         before=plain_programs_elsewhere, expect_stderr=NOTICE + BENEATH_IN_USE,
         expect_script=CORE_LINE,
         expect_states={"KivCore": "STOPPED"}),
    # Wine's own services and programs (services.exe, winedevice.exe, explorer.exe, ...) run
    # from C:\windows\system32.
    Case("a service whose program is in the Windows folder: no process of that folder is named",
         services={"KivCore": "stop-after 0"}, service_folder="windows\\system32",
         running=["KivCore"], expect_script=CORE_LINE, expect_states={"KivCore": "STOPPED"}),
    Case("on a console: the live line shows the wait for the services' processes, the summary "
         "how many ended",
         services={"KivCore": "linger-after-stop 0 6000", "KivMedia": "linger-after-stop 0 6000"},
         running=["KivCore", "KivMedia"], console=True,
         expect_script=CORE_LINE + MEDIA_LINE,
         expect_states={"KivCore": "STOPPED", "KivMedia": "STOPPED"}, min_seconds=6,
         expect_screen_during="Waiting for 2 gateway processes to end: ",
         expect_screen_after=["Windows: no gateway window was open", "Service KivCore: stopped",
                              "Service KivMedia: stopped", "Processes: 2 ended, 0 still running",
                              "Restart script: " + SCRIPT_WIN, "    net start KivCore",
                              "    net start KivMedia", "Upgrade: clear"]),
    Case("on a console: a window that closes only on its Cancel command is named below the "
         "windows' count",
         console=True, windows=[Window("Kiv Minidot - Send", "cancel",
                                       close_log("WM_CLOSE", "WM_COMMAND 2"))],
         min_seconds=1, expect_screen_during='"Kiv Minidot - Send" asked to close',
         expect_screen_after=["Windows: 1 closed, 0 left open",
                              *on_screen('Window "Kiv Minidot - Send": closed on its Cancel/No '
                                         'command: had it asked to save, the answer was No'),
                              "Service KivCore: not installed", "Service KivMedia: not installed",
                              "Processes: 1 ended, 0 still running",
                              "Restart script: none, no service was stopped", "Upgrade: clear"]),
    Case("on a console, nothing of the gateway present: the summary has no line for processes",
         console=True,
         expect_screen_after=[*on_screen(NOTHING_OF_THE_GATEWAY),
                              "Windows: no gateway window was open",
                              "Service KivCore: not installed", "Service KivMedia: not installed",
                              "Restart script: none, no service was stopped",
                              "Upgrade: NOT clear: no gateway service or window found"]),
    Case("on a console 60 columns wide: a long line is broken at its spaces, the command that "
         "ends a hung window's program whole on a row",
         console=True, columns=NARROW_CONSOLE, before=hung_window_with_a_short_program_name,
         min_seconds=5, expect_screen_during='"Kiv Minidot" asked to close',
         expect_screen_after=hung_window_on_a_narrow_console),
    Case("on a console, Ctrl+C while a service is being stopped: the status line is cleared "
         "before the run ends",
         services={"KivCore": "on-release"}, running=["KivCore"], console=True, interrupted=True,
         expect_script=CORE_LINE, expect_states={"KivCore": "STOP_PENDING"},
         # Well within the 120 seconds the stop is waited for: the run was cut short, and has
         # no summary.
         max_seconds=60, expect_screen_during="Stopping KivCore: waiting for it to stop,",
         expect_screen_after=[]),
    *UPGRADE_WAY_CASES,
]


def run_case(case: Case, template: str, build_dir: str, loader: str, root: str) -> float:
    """Runs one case in its own copy of the template prefix; returns kivstop's run time."""
    prefix = Prefix(tempfile.mkdtemp(prefix="case-", dir=root), loader)
    shutil.rmtree(prefix.path)
    shutil.copytree(template, prefix.path, symlinks=True)
    try:
        prefix.install(build_dir, "gateway/stand_in_window.exe")
        prefix.install_helpers(build_dir)
        if case.services:
            prefix.install_service_program(build_dir, case.service_folder)
        if case.folder != TOOLS_DIR:
            os.makedirs(prefix.folder(case.folder))
            shutil.copy(os.path.join(build_dir, "kivstop.exe"), prefix.folder(case.folder))
        return arrange_and_check(case, prefix)
    finally:
        prefix.kill()
        shutil.rmtree(prefix.path, ignore_errors=True)


def start_window(prefix: Prefix, title: str, mode: str, log_name: str,
                 program_folder: str = TOOLS_WIN) -> str:
    """Starts a stand-in window, its program in PROGRAM_FOLDER (the gateway's by default); its log
    goes to TOOLS_WIN\\LOG_NAME."""
    log_path = os.path.join(prefix.tools, log_name)
    prefix.start(program_folder + "\\stand_in_window.exe", title, mode,
                 TOOLS_WIN + "\\" + log_name)
    prefix.wait_for(lambda: os.path.exists(log_path), f"window {title!r}")
    return log_path


def read_log(path: str) -> List[str]:
    with open(path, "rb") as f:
        return f.read().decode("latin-1").splitlines()


def release_stops(case: Case, prefix: Prefix) -> None:
    """Lets each of the case's on-release services finish its stop."""
    for name, mode in case.services.items():
        if mode == "on-release":
            open(os.path.join(prefix.folder(case.service_folder), name + ".release"), "wb").close()


def arrange_and_check(case: Case, prefix: Prefix) -> float:
    keeper_log = start_window(prefix, KEEPER_TITLE, "ignore", "keeper.log", HELPERS_WIN)
    if case.win98:
        win98 = prefix.run("reg", "add", "HKCU\\Software\\Wine\\AppDefaults\\kivstop.exe", "/v",
                           "Version", "/d", "win98", "/f")
        assert win98.returncode == 0, f"the Windows 98 setting: {win98.stdout!r}"
    for name, mode in case.services.items():
        prefix.create_service(name, mode, case.service_folder)
    for name in case.running:
        prefix.start_service(name)
    if case.before:
        case.before(prefix)
    window_logs = [start_window(prefix, w.title, w.mode, f"window{i}.log",
                                w.program_folder or (TOOLS_WIN if w.gateway else HELPERS_WIN))
                   for i, w in enumerate(case.windows)]

    script = os.path.join(prefix.folder(case.folder), "kivstop.BAT")
    if case.old_script is not None:
        with open(script, "wb") as f:
            f.write(case.old_script)
    if case.hold_old_script:
        ready = os.path.join(prefix.tools, "held.ready")
        prefix.start(HELPERS_WIN + "\\hold_file.exe", f"C:\\{case.folder}\\kivstop.BAT",
                     TOOLS_WIN + "\\held.ready")
        prefix.wait_for(lambda: os.path.exists(ready), "the script to be held open")
    if case.script_is_folder:
        os.makedirs(script)

    started = time.monotonic()
    if case.console:
        run_on_console(case, prefix)
    else:
        run_redirected(case, prefix)
    seconds = time.monotonic() - started
    if case.script_is_folder:
        assert os.path.isdir(script), "the folder in the script's place is gone"
    elif case.expect_script is None:
        assert not os.path.exists(script), "a restart script was left behind"
    else:
        with open(script, "rb") as f:
            content = f.read()
        assert content == case.expect_script, f"restart script {content!r}"
    for name, state in case.expect_states.items():
        actual = prefix.service_state(name)
        assert actual == state, f"{name} is {actual}, expected {state}"
    assert read_log(keeper_log) == ["ready"], f"unrelated window got {read_log(keeper_log)}"
    for window, path in zip(case.windows, window_logs):
        received = read_log(path)[1:]
        assert received == window.expect_log, f"window {window.title!r} got {received}"
    assert case.min_seconds <= seconds <= case.max_seconds, \
        f"took {seconds:.1f} s, expected {case.min_seconds} to {case.max_seconds}"
    if case.afterwards:
        case.afterwards(prefix)
    return seconds


def run_redirected(case: Case, prefix: Prefix) -> None:
    """Runs kivstop with standard output and error going to files, as an upgrade script would."""
    out_path = os.path.join(prefix.path, "kivstop.stdout")
    err_path = os.path.join(prefix.path, "kivstop.stderr")
    # Wine's event log keeps nothing: what kivstop reports there is read off its debug output.
    env = dict(prefix.env, WINEDEBUG=wine_events.DEBUG_CHANNELS)
    with open(out_path, "wb") as out, open(err_path, "wb") as err:
        kivstop = f"C:\\{case.folder}\\kivstop.exe"
        command = [case.started_by, kivstop] if case.started_by else [kivstop]
        process = subprocess.Popen([prefix.loader, *command], env=env,
                                   stdin=subprocess.DEVNULL, stdout=out, stderr=err)
        try:
            try:
                if case.during:
                    case.during(prefix, process, err_path)
            finally:
                release_stops(case, prefix)
            process.wait(timeout=case.max_seconds + 60)
        finally:
            if process.poll() is None:
                process.kill()
    with open(out_path, "rb") as f:
        stdout = f.read()
    with open(err_path, "rb") as f:
        stderr, events = wine_events.split(f.read())
    if not case.killed:
        assert process.returncode == 0, f"exit status {process.returncode}"
    said = case.expect_stderr(prefix) if callable(case.expect_stderr) else case.expect_stderr
    expected = after_notice(with_window_folder_line(said, case), case.folder,
                            case.folder_also_lets)
    assert stderr == expected, f"standard error {stderr!r}, expected {expected!r}"
    assert stdout == b"", f"standard output {stdout!r}"
    check_events(case, events, stderr)


def lines_of(stderr: bytes) -> str:
    """Standard error's lines as an event's insert holds them: CR LF between, none at the end.
    Redirected without a console, standard error is in the OEM code page, 437 here."""
    return "\r\n".join(line for line in stderr.decode("cp437").replace("\r", "").split("\n")
                       if line)


def names_a_window(line: str) -> bool:
    return line.startswith('Window "') or " more gateway windows, beyond those " in line


def as_recorded(lines: str) -> str:
    """Standard error's lines as the end event holds them: the notice, then the lines that name
    windows (which give way first where the record runs out of room), then the others, each group
    in the order said."""
    notice, *said = lines.split("\r\n")
    return "\r\n".join([notice, *[line for line in said if names_a_window(line)],
                        *[line for line in said if not names_a_window(line)]])


def check_events(case: Case, events: List[wine_events.Event], stderr: bytes) -> None:
    """The run's beginning (version, path, account) and, unless it was killed, its end: a warning
    exactly when standard error had more than the notice, with every line it had."""
    assert events, "no event was reported"
    began = events[0]
    assert (began.type, began.id) == (4, 1000), f"the first event {began}"
    assert began.insert_is(0, EXPECTED_VERSION), f"the first event's inserts {began.strings}"
    assert began.insert_is(1, f"C:\\{case.folder}\\kivstop.exe"), \
        f"the first event's inserts {began.strings}"
    if case.killed:
        assert len(events) == 1, f"a killed run's events {events}"
        return
    assert len(events) == 2, f"events {events}"
    ended = events[1]
    named = stderr != NOTICE
    assert (ended.type, ended.id) == ((2, 1002) if named else (4, 1001)), f"the end event {ended}"
    # The record names the folder in full where standard error, 8-bit, could not.
    said = as_recorded(lines_of(stderr).replace(
        case.folder.encode("cp437", errors="replace").decode("cp437"), case.folder))
    assert ended.insert_is(1, said), f"the end event's standard error {ended.strings}"
    if case.expect_record is not None:
        assert ended.insert_is(0, case.expect_record), f"the end event's record {ended.strings}"


def run_in_terminal(prefix: Prefix, program: str, seconds: float, *args: str,
                    on_screen: Optional[Callable[[str], None]] = None,
                    columns: int = TERMINAL_COLUMNS) -> List[str]:
    """Runs PROGRAM (a Windows path) with ARGS in a COLUMNS-column terminal of its own tmux server,
    where Wine gives it a console; returns the screens read while it ran, the last one after it
    ended, whose last line is "exit status N". ON_SCREEN is given each screen as it is read."""
    socket = os.path.join(prefix.path, "tmux.sock")
    tmux = ["tmux", "-S", socket]
    command = (" ".join(shlex.quote(word) for word in (prefix.loader, program, *args)) +
               "; echo \"exit status $?\"; sleep 600")
    subprocess.run(tmux + ["-f", "/dev/null", "new-session", "-d", "-x", str(columns),
                           "-y", "40", command], env=prefix.env, check=True, timeout=30)
    screens: List[str] = []
    try:
        deadline = time.monotonic() + seconds
        while True:
            shown = subprocess.run(tmux + ["capture-pane", "-p"], env=prefix.env,
                                   capture_output=True, timeout=30).stdout.decode("latin-1")
            screens.append("\n".join(line.rstrip() for line in shown.rstrip().splitlines()))
            if on_screen:
                on_screen(screens[-1])
            if "exit status" in shown:
                return screens
            assert time.monotonic() < deadline, f"{program} did not end in its terminal"
            time.sleep(0.2)
    finally:
        subprocess.run(tmux + ["kill-server"], env=prefix.env, capture_output=True, timeout=30)


def run_on_console(case: Case, prefix: Prefix) -> None:
    """Runs kivstop on a console and reads the screen while it runs and after it ends."""
    kivstop = f"C:\\{case.folder}\\kivstop.exe"

    typed: List[str] = []

    def release_once_shown(screen: str) -> None:
        if case.expect_screen_during not in screen:
            return
        if not case.interrupted:
            release_stops(case, prefix)
        elif not typed:
            typed.append("C-c")
            subprocess.run(["tmux", "-S", os.path.join(prefix.path, "tmux.sock"), "send-keys",
                            "C-c"], env=prefix.env, check=True, timeout=30)

    if case.console_title:
        screens = run_in_terminal(prefix, HELPERS_WIN + "\\titled_console.exe",
                                  case.max_seconds + 60, case.console_title, kivstop,
                                  on_screen=release_once_shown, columns=case.columns)
    else:
        screens = run_in_terminal(prefix, kivstop, case.max_seconds + 60,
                                  on_screen=release_once_shown, columns=case.columns)
    final = screens[-1]
    lines = final.splitlines()
    if case.interrupted:
        # Ended by the system's handler of the console's control event (Wine's gives the exit
        # status 0, Windows STATUS_CONTROL_C_EXIT): the shell's line on a row of its own.
        assert re.fullmatch(r"exit status [0-9]+", lines[-1]), f"the console ended with\n{final}"
    else:
        assert lines[-1] == "exit status 0", f"the console ended with\n{final}"
    assert any(case.expect_screen_during in screen for screen in screens[:-1]), \
        f"no screen showed {case.expect_screen_during!r}; the last one:\n{final}"
    assert lines[0] == NOTICE.decode().rstrip(), f"the console ended with\n{final}"
    # (The screen is read back without trailing spaces: a row that ends in one ends before it.)
    folder_rows = [row.rstrip() for line in prefix_folder_lines(case.folder, case.folder_also_lets)
                   for row in on_screen(line, case.columns)]
    after = (case.expect_screen_after(prefix) if callable(case.expect_screen_after)
             else case.expect_screen_after)
    assert lines[1:-1] == folder_rows + with_window_folder_rows(after, case), \
        f"the console ended with\n{final}"


def can_run(loader: str) -> bool:
    try:
        return subprocess.run([loader, "--version"], capture_output=True).returncode == 0
    except OSError:
        return False


def main() -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("build_dir")
    parser.add_argument("--arch", choices=sorted(WINE_LOADERS), default="x64")
    parser.add_argument("-k", dest="only", default="", help="run the cases whose name has this")
    parser.add_argument("-j", dest="jobs", type=int, default=4)
    parser.add_argument("--version", default="", help="the version the executable must carry")
    args = parser.parse_args()
    global EXPECTED_VERSION
    EXPECTED_VERSION = args.version

    loader = WINE_LOADERS[args.arch]
    if not can_run(loader):
        log(f"SKIPPED: this machine cannot run {loader} ({args.arch} Windows programs under Wine)")
        return SKIPPED
    if not os.path.exists(os.path.join(args.build_dir, "kivstop.exe")):
        log(f"SKIPPED: no kivstop.exe in {args.build_dir}; build the windows-{args.arch} preset")
        return SKIPPED

    cases = [c for c in CASES if args.only in c.name]
    root = tempfile.mkdtemp(prefix=f"kivstop-e2e-{args.arch}-")
    failures = 0
    try:
        log(f"booting a template Wine prefix in {root}")
        template_prefix = boot_prefix(os.path.join(root, "template"), loader)
        global PREFIX_ACCOUNT
        PREFIX_ACCOUNT = read_prefix_account(template_prefix)
        template_prefix.kill()
        template = template_prefix.path  # copied per case
        with concurrent.futures.ThreadPoolExecutor(max_workers=args.jobs) as pool:
            futures = {pool.submit(run_case, c, template, args.build_dir, loader, root): c
                       for c in cases}
            for future in concurrent.futures.as_completed(futures):
                case = futures[future]
                try:
                    seconds = future.result()
                    log(f"PASS  {case.name} (kivstop ran {seconds:.1f} s)")
                except Exception as error:  # a failed check or a broken setup alike
                    failures += 1
                    log(f"FAIL  {case.name}: {error}")
                    if not isinstance(error, AssertionError):
                        traceback.print_exc()
    finally:
        shutil.rmtree(root, ignore_errors=True)
    log(f"{len(cases) - failures} of {len(cases)} cases passed ({args.arch})")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
