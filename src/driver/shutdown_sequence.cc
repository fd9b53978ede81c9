#include "driver/shutdown_sequence.h"

#include <cstdio>
#include <cstring>

#include "platform/scoped_handle.h"
#include "services/services.h"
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

// A restart line that did not reach the script is named on standard error, so the operator can
// start that service by hand; the exit status stays 0.
void ReportUnrecordedLine(const GatewayService& service, const char* script_path) {
  const int command_length = static_cast<int>(std::strlen(service.restart_line)) - 2;  // no CR LF
  char message[512];  // room for the longest path and line
  if (script_path != nullptr) {
    (void)std::snprintf(message, sizeof message, "Could not write \"%.*s\" to %s\n", command_length,
                        service.restart_line, script_path);
  } else {
    (void)std::snprintf(message, sizeof message,
                        "Could not write \"%.*s\": no restart script path\n", command_length,
                        service.restart_line);
  }
  platform::WriteToStandardError(message);
}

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
  CloseGatewayWindows();

  // The restart script is rebuilt every run: it lists only what this run stopped.
  char script_path[platform::kMaxPath];
  const bool have_script_path = DeriveRestartScriptPath(script_path);
  if (have_script_path) platform::RemoveFile(script_path);

  for (const GatewayService& service : GatewayServiceList) {
    // Recorded on the strength of this probe alone, even if the stop below times out.
    if (!IsServiceRunning(service.name)) continue;
    StopServiceAndWait(service.name);
    if (!have_script_path) {
      ReportUnrecordedLine(service, nullptr);
    } else if (!AppendTextToFile(script_path, service.restart_line)) {
      ReportUnrecordedLine(service, script_path);
    }
  }
  return 0;
}
