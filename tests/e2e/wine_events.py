"""What kivstop reported to the event log, read from Wine's debug output.

Wine's event log keeps nothing: RegisterEventSourceA gives a dummy handle and ReportEventW prints
its call (type, ID, string count) on the `advapi` channel and each string on the `eventlog`
channel, on the process's own standard error. Run kivstop with WINEDEBUG set to DEBUG_CHANNELS
and split what its standard error received into kivstop's own bytes and the events.
"""

import re
from dataclasses import dataclass, field
from typing import List, Tuple

DEBUG_CHANNELS = "-all,+eventlog,fixme+advapi"

# "0024:fixme:advapi:ReportEventW (00000000CAFE4242,0x0002,0x0000,0x000003ea,...,0x0002,...)"
_WINE_LINE = re.compile(rb"^[0-9a-f]{4,8}:(?:trace|warn|fixme|err):[a-z0-9_]+:")
_REPORT = re.compile(rb"^[0-9a-f]{4,8}:fixme:advapi:ReportEventW \(([^)]*)\)")
# Wine cuts a long string short: it then ends `"...` instead of `"`.
_STRING = re.compile(rb'^[0-9a-f]{4,8}:(?:trace|warn|err):eventlog:ReportEventW L"(.*)"(\.\.\.)?$')


@dataclass
class Event:
    type: int            # 2 warning, 4 information
    id: int
    strings: List[str]   # as Wine printed them: a long one only its beginning
    cut: List[bool] = field(default_factory=list)  # which strings Wine cut short

    def insert_is(self, index: int, expected: str) -> bool:
        """Whether insert INDEX is EXPECTED, as far as Wine printed it."""
        if index >= len(self.strings):
            return False
        if self.cut[index]:
            return expected.startswith(self.strings[index])
        return self.strings[index] == expected


def _unescape(text: bytes) -> str:
    """Undoes Wine's debugstr_w: \\r \\n \\t \\" \\\\, and a backslash with four hex digits for
    any other character below a space or above "~" (Ж is \\0416)."""
    out = []
    i = 0
    s = text.decode("latin-1")
    while i < len(s):
        c = s[i]
        if c != "\\":
            out.append(c)
            i += 1
            continue
        n = s[i + 1]
        if n in "rnt\"\\":
            out.append({"r": "\r", "n": "\n", "t": "\t", '"': '"', "\\": "\\"}[n])
            i += 2
        else:
            out.append(chr(int(s[i + 1:i + 5], 16)))
            i += 5
    return "".join(out)


def split(stderr: bytes) -> Tuple[bytes, List[Event]]:
    """Returns kivstop's own standard error bytes and the events it reported, in order."""
    own = []
    events: List[Event] = []
    pending = 0
    for line in stderr.splitlines(keepends=True):
        bare = line.rstrip(b"\n")
        if not _WINE_LINE.match(bare):
            own.append(line)
            continue
        report = _REPORT.match(bare)
        if report:
            fields = report.group(1).split(b",")
            events.append(Event(int(fields[1], 16), int(fields[3], 16), []))
            pending = int(fields[5], 16)
            continue
        string = _STRING.match(bare)
        if string and pending:
            events[-1].strings.append(_unescape(string.group(1)))
            events[-1].cut.append(string.group(2) is not None)
            pending -= 1
    return b"".join(own), events
