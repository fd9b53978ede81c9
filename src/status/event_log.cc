#include "status/event_log.h"

#include <cstdint>
#include <cstring>

#include "platform/scoped_handle.h"

namespace {

// Error, warning and information events; a REG_DWORD is 4 bytes wherever this is built.
constexpr std::uint32_t kTypesSupported = 7;
constexpr char kCutNote[] = "\r\n(cut short: more than an event holds)";
constexpr unsigned long kAccountCapacity = 257;  // UNLEN + 1

using ScopedKey = platform::ScopedHandle<platform::RegistryKey, platform::CloseRegistryKey>;

// Adds a line, after a line break Event Viewer shows ("\r\n") when the text already holds some;
// when it does not fit, the text is cut and ends with a note that says so.
void AddLine(EventText& out, const char* line) {
  if (out.cut) return;
  const std::size_t limit = kEventTextCapacity - sizeof kCutNote;
  const std::size_t length = std::strlen(line);
  const std::size_t needed = (out.length > 0 ? 2 : 0) + length;
  if (out.length + needed > limit) {
    std::memcpy(out.text + out.length, kCutNote, sizeof kCutNote);
    out.length += sizeof kCutNote - 1;
    out.cut = true;
    return;
  }
  if (out.length > 0) {
    out.text[out.length++] = '\r';
    out.text[out.length++] = '\n';
  }
  std::memcpy(out.text + out.length, line, length + 1);
  out.length += length;
}

bool ValueIs(platform::RegistryKey key, const char* name, unsigned long type, const void* data,
             unsigned long size) {
  char stored[platform::kMaxPath + 8];
  unsigned long stored_type = 0;
  unsigned long stored_size = sizeof stored;
  return platform::ReadRegistryValue(key, name, &stored_type, stored, &stored_size) &&
         stored_type == type && stored_size == size && std::memcmp(stored, data, size) == 0;
}

// Event Viewer reads the events' texts from the executable the source names. The path is a plain
// string (REG_SZ), so a folder whose name holds a %...% is not read as a variable. Only what
// differs is written, so a run from the usual place writes nothing; a run without the rights to
// write writes nothing either, and its events keep their inserts, readable without the texts.
void RegisterSource(const char* executable_path) {
  const unsigned long path_size = static_cast<unsigned long>(std::strlen(executable_path) + 1);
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
    platform::WriteRegistryValue(key.get(), "EventMessageFile", platform::kRegistryString,
                                 executable_path, path_size);
  }
  if (!types_current) {
    platform::WriteRegistryValue(key.get(), "TypesSupported", platform::kRegistryDword,
                                 &kTypesSupported, sizeof kTypesSupported);
  }
}

using ScopedEventSource =
    platform::ScopedHandle<platform::EventSourceHandle, platform::CloseEventSource>;

// The source is opened for each event and closed at once: no handle is held across the run, and a
// run cut short has reported all it had.
void Report(unsigned short type, unsigned long id, const char* const* strings,
            unsigned short count) {
  const ScopedEventSource source(platform::OpenEventSource(kEventSourceName));
  if (!source) return;
  platform::ReportEventStrings(source.get(), type, id, strings, count);  // a refusal is passed over
}

}  // namespace

void BeginEventLog(const char* version) {
  char path[platform::kMaxPath];
  const unsigned long length = platform::GetExecutablePath(path, platform::kMaxPath);
  const bool have_path = length > 0 && length < platform::kMaxPath;
  if (have_path) {
    path[length] = '\0';
    RegisterSource(path);
  }
  char account[kAccountCapacity];
  if (!platform::GetAccountName(account, sizeof account))
    std::strcpy(account, "an unknown account");
  const char* const strings[] = {version, have_path ? path : "an unknown path", account};
  Report(platform::kEventInformation, kEventRunBegan, strings, 3);
}

void ReportAnotherRunUnderWay(const EventLog& log) {
  const char* const strings[] = {log.standard_error.text};
  Report(platform::kEventWarning, kEventAnotherRunUnderWay, strings, 1);
}

void AddSummaryLine(EventLog& log, const char* line) { AddLine(log.summary, line); }

void AddStandardErrorLine(EventLog& log, const char* line) { AddLine(log.standard_error, line); }

void EndEventLog(const EventLog& log, bool anything_named) {
  const char* const strings[] = {log.summary.text, log.standard_error.text};
  Report(anything_named ? platform::kEventWarning : platform::kEventInformation,
         anything_named ? kEventRunEndedNaming : kEventRunEnded, strings, 2);
}
