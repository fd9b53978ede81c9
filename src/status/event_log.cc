#include "status/event_log.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "platform/scoped_handle.h"

namespace {

using platform::WideChar;

// Error, warning and information events; a REG_DWORD is 4 bytes wherever this is built.
constexpr std::uint32_t kTypesSupported = 7;
constexpr char kCutNote[] = "(cut short: more than an event holds)";
constexpr unsigned long kAccountCapacity = 257;  // UNLEN + 1
// The event log reads "%1" and "%%1" in what it shows as insertions, inserts included, and has no
// way to quote them: a '%' from outside is kept as U+FF05, which reads the same.
constexpr WideChar kPercent = u'%';
constexpr WideChar kFullwidthPercent = u'\uFF05';
// The registry value that names the message file is read as a list of files, split at either.
constexpr char kListSeparators[] = ",;";
constexpr char kUnregisteredNote[] =
    "kivstop's path holds a comma or a semicolon, which the event log reads as a list of files: it "
    "was not registered as these events' message file. Their inserts are kept; their text may "
    "not show. Keep kivstop in a folder whose path has neither.";
constexpr char kFolderNamedNote[] =
    "kivstop's folder was named on standard error: kivstop was not registered from there as these "
    "events' message file, since whoever can write there could change their text. Their inserts "
    "are kept.";

using ScopedKey = platform::ScopedHandle<platform::RegistryKey, platform::CloseRegistryKey>;

std::size_t LengthOf(const WideChar* text) {
  std::size_t length = 0;
  while (text[length] != u'\0') ++length;
  return length;
}

// Appends to a text of the given room, ASCII widened, a '%' kept from being read as an insertion.
void Put(WideChar* out, std::size_t& length, const WideChar* text, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    out[length++] = text[i] == kPercent ? kFullwidthPercent : text[i];
  }
  out[length] = u'\0';
}

void PutAscii(WideChar* out, std::size_t& length, const char* text) {
  for (; *text != '\0'; ++text) out[length++] = static_cast<WideChar>(*text);
  out[length] = u'\0';
}

constexpr std::size_t kLineBreak = 2;  // "\r\n", which Event Viewer shows as a line break
constexpr std::size_t kCutNoteLength = sizeof kCutNote - 1;

// Adds a line, after a line break when the text already holds some; when it does not fit, the
// text ends with a note that says so, and takes nothing more.
void AddLine(EventText& out, const WideChar* line, std::size_t length) {
  if (out.cut) return;
  const std::size_t limit = kEventInsertRoom - kLineBreak - kCutNoteLength;
  const std::size_t needed = (out.length > 0 ? kLineBreak : 0) + length;
  if (out.length + needed > limit) {
    if (out.length > 0) PutAscii(out.text, out.length, "\r\n");
    PutAscii(out.text, out.length, kCutNote);
    out.cut = true;
    return;
  }
  if (out.length > 0) PutAscii(out.text, out.length, "\r\n");
  Put(out.text, out.length, line, length);
}

// The whole lines of text, from its start, that fit in room units; their length.
std::size_t WholeLinesWithin(const WideChar* text, std::size_t length, std::size_t room) {
  if (length <= room) return length;
  std::size_t end = room;
  while (end > 0 && !(text[end] == u'\r' && end + 1 < length && text[end + 1] == u'\n')) --end;
  return end;
}

// An insert made of gathered lines, fitted to room units: where they do not fit, as many whole
// lines as do, then the note of the cut.
struct Insert {
  WideChar text[kEventInsertRoom + 1];
  std::size_t length;
};

void Fit(Insert& out, const EventText& from, std::size_t room) {
  out.length = 0;
  const std::size_t kept = WholeLinesWithin(from.text, from.length, room);
  for (std::size_t i = 0; i < kept; ++i) out.text[out.length++] = from.text[i];
  out.text[out.length] = u'\0';
  if (kept < from.length) {
    if (out.length + kLineBreak + kCutNoteLength > room) {
      out.length = WholeLinesWithin(out.text, out.length, room - kLineBreak - kCutNoteLength);
    }
    if (out.length > 0) PutAscii(out.text, out.length, "\r\n");
    PutAscii(out.text, out.length, kCutNote);
  }
}

// The record of standard error: the notice, the windows' lines, the rest. When all of it does not
// fit, the windows' lines give way first: as many as fit, then how many more there were.
void ComposeStandardError(Insert& out, const EventLog& log, std::size_t room) {
  const EventText& said = log.standard_error;
  std::size_t notice = 0;
  while (notice < said.length && said.text[notice] != u'\r') ++notice;
  const std::size_t rest = said.length - notice;  // with its leading line break
  char more[64] = "";
  std::size_t windows = log.windows.length;
  if (notice + kLineBreak + windows + rest > room) {
    const std::size_t note_room = kLineBreak + sizeof more;
    const std::size_t left = room > notice + rest + kLineBreak + note_room
                                 ? room - notice - rest - kLineBreak - note_room
                                 : 0;
    windows = WholeLinesWithin(log.windows.text, log.windows.length, left);
    std::size_t windows_kept = windows > 0 ? 1 : 0;
    for (std::size_t i = 0; i < windows; ++i) windows_kept += log.windows.text[i] == u'\n';
    const std::size_t count = log.window_lines - windows_kept;
    if (count > 0) {
      // %lu: the C runtime Windows ships may not know %zu.
      (void)std::snprintf(more, sizeof more, "(and %lu more windows named on standard error)",
                          static_cast<unsigned long>(count));
    }
  }
  out.length = 0;
  Put(out.text, out.length, said.text, notice);
  if (windows > 0) {
    PutAscii(out.text, out.length, "\r\n");
    for (std::size_t i = 0; i < windows; ++i) out.text[out.length++] = log.windows.text[i];
  }
  if (more[0] != '\0') {
    PutAscii(out.text, out.length, "\r\n");
    PutAscii(out.text, out.length, more);
  }
  // The rest, itself cut at a whole line where even alone it does not fit.
  const std::size_t rest_room = room > out.length ? room - out.length : 0;
  const std::size_t rest_kept = WholeLinesWithin(said.text + notice, rest, rest_room);
  for (std::size_t i = 0; i < rest_kept; ++i) out.text[out.length++] = said.text[notice + i];
  out.text[out.length] = u'\0';
  if (rest_kept < rest) {
    if (out.length + kLineBreak + kCutNoteLength > room) {
      out.length = WholeLinesWithin(out.text, out.length, room - kLineBreak - kCutNoteLength);
    }
    PutAscii(out.text, out.length, "\r\n");
    PutAscii(out.text, out.length, kCutNote);
  }
}

bool ValueIs(platform::RegistryKey key, const char* name, unsigned long type, const void* data,
             unsigned long size) {
  WideChar stored[platform::kMaxPath + 8];
  unsigned long stored_type = 0;
  unsigned long stored_size = sizeof stored;
  return platform::ReadRegistryValueWide(key, name, &stored_type, stored, &stored_size) &&
         stored_type == type && stored_size == size && std::memcmp(stored, data, size) == 0;
}

bool HoldsListSeparator(const WideChar* path) {
  for (; *path != u'\0'; ++path) {
    if (std::strchr(kListSeparators, static_cast<char>(*path)) != nullptr && *path < 0x80) {
      return true;
    }
  }
  return false;
}

// Event Viewer reads the events' texts from the executable the source names. The path is a plain
// string (REG_SZ), so a folder whose name holds a %...% is not read as a variable. Only what
// differs is written, so a run from the usual place writes nothing; a run without the rights to
// write writes nothing either, and its events keep their inserts, readable without the texts.
void RegisterSource(const WideChar* executable_path) {
  const unsigned long path_size =
      static_cast<unsigned long>((LengthOf(executable_path) + 1) * sizeof(WideChar));
  bool path_current = false;
  bool types_current = false;
  {
    const ScopedKey key(platform::OpenMachineKeyToRead(kEventSourceKey));
    if (key) {
      path_current = ValueIs(key.get(), "EventMessageFile", platform::kRegistryString,
                             executable_path, path_size);
      types_current = ValueIs(key.get(), "TypesSupported", platform::kRegistryDword,
                              &kTypesSupported, sizeof kTypesSupported);
    }
  }
  if (path_current && types_current) return;
  const ScopedKey key(platform::CreateMachineKeyToWrite(kEventSourceKey));
  if (!key) return;
  if (!path_current) {
    platform::WriteRegistryValueWide(key.get(), "EventMessageFile", platform::kRegistryString,
                                     executable_path, path_size);
  }
  if (!types_current) {
    platform::WriteRegistryValueWide(key.get(), "TypesSupported", platform::kRegistryDword,
                                     &kTypesSupported, sizeof kTypesSupported);
  }
}

using ScopedEventSource =
    platform::ScopedHandle<platform::EventSourceHandle, platform::CloseEventSource>;

// The source is opened for each event and closed at once: no handle is held across the run, and a
// run cut short has reported all it had. False when the report was refused.
bool Report(const EventLog& log, unsigned short type, unsigned long id,
            const WideChar* const* strings, unsigned short count) {
  const ScopedEventSource source(platform::OpenEventSource(kEventSourceName));
  if (!source) return true;  // nothing to try again with
  return platform::ReportEventStringsWide(source.get(), type, id,
                                          log.has_user ? &log.user : nullptr, strings, count);
}

Insert g_first;  // the events' inserts: large, and one run reports one event at a time
Insert g_second;

// The room each insert is fitted to: all of it, then, for a report refused, the older bound.
constexpr std::size_t kRooms[] = {kEventInsertRoom, kEventRetryRoom};

}  // namespace

void SetEventUser(EventLog& log, const platform::Sid* user) {
  log.has_user = user != nullptr;
  if (user != nullptr) log.user = *user;
}

void BeginEventLog(EventLog& log, const char* version, bool folder_named) {
  log.folder_named = folder_named;
  WideChar path[platform::kMaxPath];
  const unsigned long length = platform::GetExecutablePathWide(path, platform::kMaxPath);
  const bool have_path = length > 0 && length < platform::kMaxPath;
  if (have_path) {
    path[length] = u'\0';
    log.source_unregistered = HoldsListSeparator(path);
    if (!log.source_unregistered && !folder_named) RegisterSource(path);
  }
  WideChar account[kAccountCapacity];
  if (!platform::GetAccountNameWide(account, kAccountCapacity)) account[0] = u'\0';
  WideChar shown_version[32];
  std::size_t version_length = 0;
  PutAscii(shown_version, version_length, version);
  WideChar shown_path[platform::kMaxPath + 16];
  std::size_t path_length = 0;
  if (have_path) {
    Put(shown_path, path_length, path, length);
  } else {
    PutAscii(shown_path, path_length, "an unknown path");
  }
  WideChar shown_account[kAccountCapacity + 16];
  std::size_t account_length = 0;
  if (account[0] != u'\0') {
    Put(shown_account, account_length, account, LengthOf(account));
  } else {
    PutAscii(shown_account, account_length, "an unknown account");
  }
  const WideChar* const strings[] = {shown_version, shown_path, shown_account};
  Report(log, platform::kEventInformation, kEventRunBegan, strings, 3);
}

void ReportAnotherRunUnderWay(const EventLog& log) {
  for (std::size_t room : kRooms) {
    ComposeStandardError(g_first, log, room);
    const WideChar* const strings[] = {g_first.text};
    if (Report(log, platform::kEventWarning, kEventAnotherRunUnderWay, strings, 1)) return;
  }
}

void AddSummaryLine(EventLog& log, const WideChar* line, std::size_t length) {
  AddLine(log.summary, line, length);
}

void AddStandardErrorLine(EventLog& log, const WideChar* line, std::size_t length,
                          bool names_a_window) {
  if (names_a_window) {
    ++log.window_lines;
    AddLine(log.windows, line, length);
  } else {
    AddLine(log.standard_error, line, length);
  }
}

void EndEventLogInterrupted(EventLog& log) {
  static const char kInterrupted[] =
      "The run was interrupted (Ctrl+C, Ctrl+Break or its console closing) before its end: it has "
      "no summary, and what it said so far is all it said. Check the gateway's services and "
      "windows, and the restart script, before the upgrade.";
  WideChar line[sizeof kInterrupted];
  std::size_t length = 0;
  PutAscii(line, length, kInterrupted);
  AddLine(log.summary, line, length);
  EndEventLog(log, true);
}

void EndEventLog(const EventLog& log, bool anything_named) {
  // The summary, and where the source was left unregistered, the note that says so.
  static EventText summary;
  summary = log.summary;
  if (log.source_unregistered) {
    WideChar note[sizeof kUnregisteredNote];
    std::size_t note_length = 0;
    PutAscii(note, note_length, kUnregisteredNote);
    AddLine(summary, note, note_length);
  } else if (log.folder_named) {
    WideChar note[sizeof kFolderNamedNote];
    std::size_t note_length = 0;
    PutAscii(note, note_length, kFolderNamedNote);
    AddLine(summary, note, note_length);
  }
  for (std::size_t room : kRooms) {
    Fit(g_first, summary, room);
    ComposeStandardError(g_second, log, room);
    const WideChar* const strings[] = {g_first.text, g_second.text};
    if (Report(log, anything_named ? platform::kEventWarning : platform::kEventInformation,
               anything_named ? kEventRunEndedNaming : kEventRunEnded, strings, 2)) {
      return;
    }
  }
}
