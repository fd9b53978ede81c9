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

using ScopedFile = platform::ScopedHandle<platform::FileHandle, platform::CloseFile>;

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
  platform::WriteToStandardError(kNotice);
  Status status;
  StartStatus(status);
  CloseGatewayWindows(status);

  // The restart script is rebuilt every run: it lists only what this run stopped.
  char script_path[platform::kMaxPath];
  const bool have_script_path = DeriveRestartScriptPath(script_path);
  ReportScriptPath(status, have_script_path ? script_path : nullptr);
  if (have_script_path && platform::RemoveFile(script_path) == platform::RemoveResult::kFailed) {
    ReportOldScriptKept(status);
  }

  for (const GatewayService& service : GatewayServiceList) {
    if (!IsServiceRunning(service.name, status)) continue;
    // Recorded on the strength of the probe alone, and before the stop: a run cut short during
    // the wait still leaves the line that starts the service again.
    const bool recorded = have_script_path && AppendTextToFile(script_path, service.restart_line);
    ReportRestartLine(status, service.name, service.restart_line, recorded);
    StopServiceAndWait(service.name, status);
  }
  for (const GatewayService& service : GatewayServiceList)
    RecheckStoppedService(service.name, status);
  FinishStatus(status);
  return 0;
}
