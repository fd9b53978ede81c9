#include "driver/shutdown_sequence.h"

#include <cstring>

#include "platform/scoped_handle.h"
#include "services/services.h"
#include "status/status.h"
#include "window_closer/window_closer.h"

const GatewayService GatewayServiceList[2] = {
    {"KivCore", "net start KivCore\r\n"},
    {"KivMedia", "net start KivMedia\r\n"},
};

namespace {

// Written through the text-mode standard error, so its bytes end CR CR LF.
constexpr char kNotice[] = "Stopping Kiv Messaging Suite services...\r\n";
constexpr char kScriptExtension[] = ".BAT";
constexpr std::size_t kCutLength = 4;  // the executable's extension, dot included

// One run at a time on the machine: a second run would delete the first one's script while the
// first still waits on a service, and leave no script at all. Global\ reaches every session (a
// console and a remote one alike); where it is refused, Local\ still keeps one session's runs
// apart.
constexpr char kGlobalRunMutex[] = "Global\\KivstopGatewayShutdown";
constexpr char kLocalRunMutex[] = "Local\\KivstopGatewayShutdown";

// An earlier script is read this far: kivstop's own scripts hold two lines.
constexpr std::size_t kEarlierScriptReadBytes = 1024;

using ScopedFile = platform::ScopedHandle<platform::FileHandle, platform::CloseFile>;
using ScopedMutex = platform::ScopedHandle<platform::MutexHandle, platform::CloseMutex>;

void ReleaseOwnership(platform::MutexHandle mutex) { (void)platform::ReleaseMutexOwnership(mutex); }
// Declared after the ScopedMutex it owns, so the mutex is released before its handle is closed.
using ScopedOwnership = platform::ScopedHandle<platform::MutexHandle, ReleaseOwnership>;

// The run's mutex; held_elsewhere is set when the machine's is there but kept from this run.
platform::MutexHandle OpenRunMutex(bool* held_elsewhere) {
  unsigned long error = 0;
  platform::MutexHandle mutex = platform::CreateNamedMutex(kGlobalRunMutex, &error);
  if (mutex != nullptr || error != platform::kErrorAccessDenied) return mutex;
  // Refused: either this account may not make names for the whole machine, or the mutex is there
  // and belongs to a run with other rights (an elevated run's mutex refuses a filtered one full
  // access). Asked only to wait on it, Windows tells which. Only a run holds it open, so one
  // that is there but kept from this run is another run's, under way.
  mutex = platform::OpenNamedMutex(kGlobalRunMutex, &error);
  if (mutex != nullptr) return mutex;
  if (error == platform::kErrorAccessDenied) {
    *held_elsewhere = true;
    return nullptr;
  }
  return platform::CreateNamedMutex(kLocalRunMutex, &error);
}

enum class RunClaim {
  kThisRun,   // this run owns the mutex until it ends
  kOtherRun,  // another run owns it: this one must touch nothing
  kUnknown,   // no mutex to be had: the run goes on as if it were alone
};

// A mutex that cannot be created or waited on does not stop the run: it goes on as it did before
// runs kept out of each other's way. Refusing would leave the gateway running into the upgrade
// for the want of a guard against a rare mistake.
RunClaim ClaimRun(platform::MutexHandle mutex) {
  if (mutex == nullptr) return RunClaim::kUnknown;
  const unsigned long result = platform::WaitForMutex(mutex, 0);
  // An abandoned mutex was held by a run that ended without releasing it (killed, or its session
  // closed): no run is under way, and this one owns it now.
  if (result == platform::kWaitObject0 || result == platform::kWaitAbandoned) {
    return RunClaim::kThisRun;
  }
  return result == platform::kWaitTimeout ? RunClaim::kOtherRun : RunClaim::kUnknown;
}

// What the earlier run's script held, read before it is deleted: its lines that this run does
// not write again would be lost without a word.
struct EarlierScript {
  char bytes[kEarlierScriptReadBytes];
  std::size_t length = 0;
  bool read = false;     // opened and read to its end or to the buffer's, without a failure
  bool goes_on = false;  // there is more of it than the buffer holds
  bool deleted = false;  // and this run deleted it
};

bool ReadEarlierScript(const char* path, EarlierScript& script) {
  const ScopedFile file(platform::OpenFileForReading(path));
  if (!file) return false;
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

// The restart script is rebuilt every run: it lists only what this run stopped.
void ResetRestartScript(const char* path, EarlierScript& earlier, Status& status) {
  earlier.read = ReadEarlierScript(path, earlier);
  switch (platform::RemoveFile(path)) {
    case platform::RemoveResult::kAbsent:
      break;
    case platform::RemoveResult::kRemoved:
      earlier.deleted = true;
      if (earlier.read) ReportEarlierScriptDeleted(status, earlier.bytes, earlier.length);
      if (!earlier.read) {
        ReportEarlierScriptUnread(status);
      } else if (earlier.goes_on) {
        ReportEarlierScriptCut(status, earlier.length);
      }
      break;
    case platform::RemoveResult::kFailed: {
      // Only a file counts as an earlier script. A folder in the way, or a name no file can
      // have, keeps no lines: the writes fail there and each names its own line.
      const unsigned long attributes = platform::ReadFileAttributes(path);
      if (attributes != platform::kInvalidFileAttributes &&
          (attributes & platform::kFileAttributeDirectory) == 0) {
        ReportOldScriptKept(status);
      }
      break;
    }
  }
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

// Names each line of the deleted earlier script that this run's script does not hold, once. In
// the usual cycle (the same services running as last time) there is none.
void NameEarlierLinesNotWrittenAgain(const EarlierScript& earlier, const char* const* written_lines,
                                     std::size_t written_count, Status& status) {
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
    for (std::size_t i = 0; i < written_count && !known; ++i) {
      // The comparison leaves line ends aside.
      std::size_t length = std::strlen(written_lines[i]);
      while (length > 0 &&
             (written_lines[i][length - 1] == '\n' || written_lines[i][length - 1] == '\r')) {
        --length;
      }
      known = SameText(text, line.length, written_lines[i], length);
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

}  // namespace

bool DeriveRestartScriptPath(char (&path)[platform::kMaxPath]) {
  const unsigned long length = platform::GetExecutablePath(path, platform::kMaxPath);
  if (length == 0 || length >= platform::kMaxPath) return false;  // failed or cut short
  path[length] = '\0';
  const char* file_name = path;
  for (const char* c = path; *c != '\0'; ++c) {
    if (*c == '\\' || *c == '/' || *c == ':') file_name = c + 1;
  }
  // Cutting into the folder part would put the script somewhere else.
  if (std::strlen(file_name) < kCutLength) return false;
  // The extension has as many characters as were cut, so the path keeps its length.
  std::memcpy(path + length - kCutLength, kScriptExtension, sizeof kScriptExtension);
  return true;
}

bool AppendTextToFile(const char* path, const char* text) {
  const ScopedFile file(platform::OpenFileForUpdate(path));
  if (!file) return false;
  // Writing anywhere but the end would overwrite lines already in the script.
  if (!platform::SeekToFileEnd(file.get())) return false;
  const unsigned long length = static_cast<unsigned long>(std::strlen(text));
  unsigned long written = 0;
  return platform::WriteFileBytes(file.get(), text, length, &written) && written == length;
}

int RunShutdownSequence() {
  Status status;
  StartStatus(status, kNotice);

  bool held_elsewhere = false;
  const ScopedMutex mutex(OpenRunMutex(&held_elsewhere));
  const RunClaim claim = held_elsewhere ? RunClaim::kOtherRun : ClaimRun(mutex.get());
  if (claim == RunClaim::kOtherRun) {
    ReportOtherRunUnderWay(status);
    FinishStatus(status);
    return 0;
  }
  const ScopedOwnership ownership(claim == RunClaim::kThisRun ? mutex.get() : nullptr);
  ReportRunBegun(status);

  CloseGatewayWindows(status);

  char script_path[platform::kMaxPath];
  const bool have_script_path = DeriveRestartScriptPath(script_path);
  ReportScriptPath(status, have_script_path ? script_path : nullptr);
  EarlierScript earlier;
  if (have_script_path) ResetRestartScript(script_path, earlier, status);

  const char* written_lines[sizeof GatewayServiceList / sizeof *GatewayServiceList];
  std::size_t written_count = 0;
  for (const GatewayService& service : GatewayServiceList) {
    if (!IsServiceRunning(service.name, status)) continue;
    // Recorded on the strength of the probe alone, and before the stop: a run cut short during
    // the wait still leaves the line that starts the service again.
    const bool recorded = have_script_path && AppendTextToFile(script_path, service.restart_line);
    if (recorded) written_lines[written_count++] = service.restart_line;
    ReportRestartLine(status, service.name, service.restart_line, recorded);
    StopServiceAndWait(service.name, status);
  }
  for (const GatewayService& service : GatewayServiceList)
    RecheckStoppedService(service.name, status);
  NameEarlierLinesNotWrittenAgain(earlier, written_lines, written_count, status);
  FinishStatus(status);
  return 0;
}
