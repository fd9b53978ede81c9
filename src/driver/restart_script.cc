#include "driver/restart_script.h"

#include <cstring>

#include "paths/paths.h"
#include "platform/scoped_handle.h"

namespace {

constexpr platform::WideChar kScriptExtension[] = u".BAT";
constexpr std::size_t kCutLength = 4;  // the executable's extension, dot included

using ScopedFile = platform::ScopedHandle<platform::FileHandle, platform::CloseFile>;

// Who made the earlier script: a file of kivstop's is owned by the account of the run that made
// it (Administrators, for an elevated run), which an elevated run can always read. One owned by
// another account, or whose owner cannot be read, is not a run's, whatever it holds.
void NameEarlierScriptMaker(platform::FileHandle file, RunAccounts& accounts, Status& status) {
  platform::SecurityRead read;
  const unsigned long error = platform::ReadOpenFileSecurity(file, false, &read);
  if (error != 0 || !read.has_owner) {
    ReportEarlierScriptNotKivstops(status, nullptr, error);
    return;
  }
  if (IsRunsOwn(read.owner, accounts)) return;
  platform::WideChar name[kAccountNameCapacity];
  NameAccount(read.owner, name);
  ReportEarlierScriptNotKivstops(status, name, 0);
}

// The owner and the content are read through one handle: both are the same file's, whatever
// the path names meanwhile.
bool ReadEarlierScript(const platform::WideChar* path, EarlierScript& script, RunAccounts& accounts,
                       Status& status) {
  const ScopedFile file(platform::OpenFileForReadingWide(path));
  if (!file) return false;
  NameEarlierScriptMaker(file.get(), accounts, status);
  while (script.length < sizeof script.bytes) {
    unsigned long count = 0;
    const unsigned long room = static_cast<unsigned long>(sizeof script.bytes - script.length);
    if (!platform::ReadFileBytes(file.get(), script.bytes + script.length, room, &count)) {
      return false;
    }
    if (count == 0) return true;
    script.length += count;
  }
  // A script that fills the buffer exactly may also end there: one byte more tells.
  char next = 0;
  unsigned long count = 0;
  if (!platform::ReadFileBytes(file.get(), &next, 1, &count)) return false;
  script.goes_on = count > 0;
  return true;
}

struct LineSpan {
  std::size_t start;
  std::size_t length;  // without the line feed, and without the carriage return before it
};

// The line from position on, within the first end bytes; false when there is none left.
bool NextLine(const char* bytes, std::size_t end, std::size_t& position, LineSpan& line) {
  if (position >= end) return false;
  std::size_t stop = position;
  while (stop < end && bytes[stop] != '\n') ++stop;
  line.start = position;
  line.length = stop - position;
  if (line.length > 0 && bytes[stop - 1] == '\r') --line.length;
  position = stop < end ? stop + 1 : stop;
  return true;
}

bool SameText(const char* a, std::size_t a_length, const char* b, std::size_t b_length) {
  return a_length == b_length && std::memcmp(a, b, a_length) == 0;
}

// A line that shows as nothing but spaces does nothing in a batch script.
bool Blank(const char* text, std::size_t length) {
  for (std::size_t i = 0; i < length; ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte > 0x20 && byte != 0x7F) return false;
  }
  return true;
}

}  // namespace

bool DeriveRestartScriptPath(platform::WideChar (&path)[platform::kMaxPath]) {
  const unsigned long length = platform::GetExecutablePathWide(path, platform::kMaxPath);
  if (length == 0 || length >= platform::kMaxPath) return false;  // failed or cut short
  path[length] = u'\0';
  const std::size_t file_name = paths::FileNameStart(path, length);
  // Cutting into the folder part would put the script somewhere else.
  if (length - file_name < kCutLength) return false;
  // The extension has as many characters as were cut, so the path keeps its length.
  std::memcpy(path + length - kCutLength, kScriptExtension, sizeof kScriptExtension);
  return true;
}

bool AppendTextToFile(const platform::WideChar* path, const char* text, ScriptEnd& end) {
  const ScopedFile file(platform::OpenFileForUpdateWide(path));
  if (!file) return false;
  // A line must start a line of the file. The file's last byte tells whether it ends in one; an
  // empty file does (the look back fails there). Where that byte cannot be read, what the run
  // knows tells, and where it knows nothing a CR LF goes first: a blank line does nothing in a
  // batch script, a line glued to another's end does harm.
  bool at_line_start = true;
  if (platform::SeekFromFileEnd(file.get(), -1)) {
    char last = 0;
    unsigned long count = 0;
    if (platform::ReadFileBytes(file.get(), &last, 1, &count) && count == 1) {
      at_line_start = last == '\n';
    } else {
      at_line_start = end == ScriptEnd::kLineEnd;
    }
  }
  // Writing anywhere but the end would overwrite lines already in the script.
  if (!platform::SeekFromFileEnd(file.get(), 0)) return false;
  char bytes[2 + 64];
  const std::size_t text_length = std::strlen(text);
  if (text_length + 2 >= sizeof bytes) return false;
  std::size_t length = 0;
  if (!at_line_start) {
    bytes[length++] = '\r';
    bytes[length++] = '\n';
  }
  std::memcpy(bytes + length, text, text_length + 1);  // its zero too, which is not written
  length += text_length;
  unsigned long written = 0;
  const bool whole =
      platform::WriteFileBytes(file.get(), bytes, static_cast<unsigned long>(length), &written) &&
      written == length;
  if (whole) {
    end = ScriptEnd::kLineEnd;
  } else if (written > 0) {
    end = bytes[written - 1] == '\n' ? ScriptEnd::kLineEnd : ScriptEnd::kMidLine;
  }
  return whole;
}

void ResetRestartScript(RestartScript& script, RunAccounts& accounts, Status& status) {
  script.have_path = DeriveRestartScriptPath(script.path);
  if (!script.have_path) {
    ReportScriptPath(status, nullptr);
    return;
  }
  ReportScriptPath(status, script.path);
  EarlierScript& earlier = script.earlier;
  earlier.read = ReadEarlierScript(script.path, earlier, accounts, status);
  switch (platform::RemoveFileWide(script.path)) {
    case platform::RemoveResult::kAbsent:
      break;
    case platform::RemoveResult::kRemoved:
      earlier.deleted = true;
      if (!earlier.read) {
        ReportEarlierScriptUnread(status);
        break;
      }
      ReportEarlierScriptDeleted(status, earlier.bytes, earlier.length);
      if (earlier.goes_on) ReportEarlierScriptCut(status, earlier.length);
      break;
    case platform::RemoveResult::kFailed: {
      // Kept: it ends as it was read, if it was read to its end.
      if (!earlier.read || earlier.goes_on) {
        script.end = ScriptEnd::kUnknown;
      } else if (earlier.length > 0 && earlier.bytes[earlier.length - 1] != '\n') {
        script.end = ScriptEnd::kMidLine;
      }
      // Only a file counts as an earlier script. A folder in the way, or a name no file can
      // have, keeps no lines: the writes fail there and each names its own line.
      const unsigned long attributes = platform::ReadFileAttributesWide(script.path);
      if (attributes != platform::kInvalidFileAttributes &&
          (attributes & platform::kFileAttributeDirectory) == 0) {
        ReportOldScriptKept(status);
      }
      break;
    }
  }
}

void RecordRestartLine(RestartScript& script, const char* name, const char* restart_line,
                       Status& status) {
  const bool recorded = script.have_path && AppendTextToFile(script.path, restart_line, script.end);
  if (recorded && script.written_count < kRestartLineCapacity) {
    script.written[script.written_count++] = restart_line;
  }
  ReportRestartLine(status, name, restart_line, recorded);
}

void NameEarlierLinesNotWrittenAgain(const RestartScript& script, Status& status) {
  const EarlierScript& earlier = script.earlier;
  if (!earlier.deleted || !earlier.read) return;
  const char* bytes = earlier.bytes;
  // A script that goes on past the buffer: its last line without its line feed may be cut.
  std::size_t end = earlier.length;
  if (earlier.goes_on) {
    while (end > 0 && bytes[end - 1] != '\n') --end;
  }
  std::size_t position = 0;
  LineSpan line{};
  while (NextLine(bytes, end, position, line)) {
    const char* text = bytes + line.start;
    if (Blank(text, line.length)) continue;
    bool known = false;
    for (std::size_t i = 0; i < script.written_count && !known; ++i) {
      // The comparison leaves line ends aside.
      std::size_t length = std::strlen(script.written[i]);
      while (length > 0 &&
             (script.written[i][length - 1] == '\n' || script.written[i][length - 1] == '\r')) {
        --length;
      }
      known = SameText(text, line.length, script.written[i], length);
    }
    // A line met before was named then, or was known.
    std::size_t before = 0;
    LineSpan earlier_line{};
    while (!known && NextLine(bytes, line.start, before, earlier_line)) {
      known = SameText(text, line.length, bytes + earlier_line.start, earlier_line.length);
    }
    if (!known) ReportEarlierLineDropped(status, text, line.length);
  }
}
