// A stand-in for one of the gateway's Windows services, for the end-to-end suite.
//
//   stand_in_service.exe NAME stop-after MS   reaches stopped MS milliseconds after the stop
//                                             control
//   stand_in_service.exe NAME never           goes to stop-pending on the stop control and stays
//                                             there
//   stand_in_service.exe NAME on-release      goes to stop-pending on the stop control, and
//                                             reaches stopped once a file NAME.release is beside
//                                             its executable (a test decides when the stop ends)
//   stand_in_service.exe NAME refuse          accepts no controls at all
//   stand_in_service.exe NAME start-pending   reports start-pending, accepts no controls, and
//                                             stays so
//   stand_in_service.exe NAME linger-after-stop MS LIVE_MS
//                                             as stop-after MS, then its process lives on
//                                             LIVE_MS milliseconds after reporting stopped
//                                             ("forever": until it is killed), as a service
//                                             that flushes or cleans up after its last report
//                                             might
//
// In linger-after-stop, never and refuse modes the process also writes its process id to NAME.pid
// beside its
// executable, as it starts, and holds that file open without delete sharing until it ends: the
// file cannot be deleted while the process lives.
//
// Install with: sc create NAME binPath= "C:\...\stand_in_service.exe NAME stop-after 3000"
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

enum class Mode { kStopAfter, kNever, kOnRelease, kRefuse, kStartPending, kLinger };

char g_name[256];
char g_release_path[MAX_PATH];
Mode g_mode = Mode::kStopAfter;
DWORD g_stop_delay_ms = 0;
DWORD g_live_ms = 0;     // linger-after-stop: how long the process outlives its stop
DWORD g_stopped_at = 0;  // GetTickCount when it reported stopped
SERVICE_STATUS_HANDLE g_status_handle = nullptr;
HANDLE g_stop_requested = nullptr;

void Report(DWORD state, DWORD accepted, DWORD wait_hint) {
  SERVICE_STATUS status = {};
  status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  status.dwCurrentState = state;
  status.dwControlsAccepted = accepted;
  status.dwWaitHint = wait_hint;
  SetServiceStatus(g_status_handle, &status);
}

DWORD WINAPI ControlHandler(DWORD control, DWORD, LPVOID, LPVOID) {
  if (control == SERVICE_CONTROL_STOP && g_mode != Mode::kRefuse && g_mode != Mode::kStartPending) {
    Report(SERVICE_STOP_PENDING, 0, g_stop_delay_ms + 1000);
    SetEvent(g_stop_requested);
    return NO_ERROR;
  }
  if (control == SERVICE_CONTROL_INTERROGATE) return NO_ERROR;
  return ERROR_CALL_NOT_IMPLEMENTED;
}

void WINAPI ServiceMain(DWORD, LPSTR*) {
  g_status_handle = RegisterServiceCtrlHandlerExA(g_name, ControlHandler, nullptr);
  if (g_status_handle == nullptr) return;
  g_stop_requested = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  if (g_mode == Mode::kStartPending) {
    Report(SERVICE_START_PENDING, 0, 600000);
    Sleep(INFINITE);
  }
  Report(SERVICE_RUNNING, g_mode == Mode::kRefuse ? 0 : SERVICE_ACCEPT_STOP, 0);
  WaitForSingleObject(g_stop_requested, INFINITE);
  if (g_mode == Mode::kNever) Sleep(INFINITE);
  if (g_mode == Mode::kOnRelease) {
    while (GetFileAttributesA(g_release_path) == INVALID_FILE_ATTRIBUTES) Sleep(100);
  }
  Sleep(g_stop_delay_ms);
  g_stopped_at = GetTickCount();
  Report(SERVICE_STOPPED, 0, 0);
}

// The folder of this executable, with a trailing backslash; false when it does not fit.
bool OwnFolder(char* folder, size_t capacity) {
  const DWORD length = GetModuleFileNameA(nullptr, folder, static_cast<DWORD>(capacity));
  if (length == 0 || length >= capacity) return false;
  char* name = std::strrchr(folder, '\\');
  if (name == nullptr) return false;
  name[1] = '\0';
  return true;
}

// Creates NAME.pid beside the executable, writes the process id into it and leaves it open,
// shared for reading and writing but not for deletion; the handle goes with the process.
bool HoldPidFile(const char* name) {
  char path[MAX_PATH] = "";
  if (!OwnFolder(path, sizeof path)) return false;
  if (std::strlen(path) + std::strlen(name) + 4 >= sizeof path) return false;
  std::strcat(path, name);
  std::strcat(path, ".pid");
  HANDLE file = CreateFileA(path, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                            CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  char text[32];
  const int length = std::snprintf(text, sizeof text, "%lu\n", GetCurrentProcessId());
  DWORD written = 0;
  return WriteFile(file, text, static_cast<DWORD>(length), &written, nullptr) &&
         written == static_cast<DWORD>(length);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3 || std::strlen(argv[1]) >= sizeof g_name) return 2;
  std::strcpy(g_name, argv[1]);
  if (std::strcmp(argv[2], "never") == 0) {
    g_mode = Mode::kNever;
    if (!HoldPidFile(g_name)) return 2;
  } else if (std::strcmp(argv[2], "on-release") == 0) {
    g_mode = Mode::kOnRelease;
    char exe[MAX_PATH] = "";
    if (!OwnFolder(exe, sizeof exe)) return 2;
    const int written =
        std::snprintf(g_release_path, sizeof g_release_path, "%s%s.release", exe, argv[1]);
    if (written < 0 || written >= static_cast<int>(sizeof g_release_path)) return 2;
  } else if (std::strcmp(argv[2], "refuse") == 0) {
    g_mode = Mode::kRefuse;
    if (!HoldPidFile(g_name)) return 2;
  } else if (std::strcmp(argv[2], "start-pending") == 0) {
    g_mode = Mode::kStartPending;
  } else if (std::strcmp(argv[2], "stop-after") == 0 && argc >= 4) {
    g_stop_delay_ms = static_cast<DWORD>(std::strtoul(argv[3], nullptr, 10));
  } else if (std::strcmp(argv[2], "linger-after-stop") == 0 && argc >= 5) {
    g_mode = Mode::kLinger;
    g_stop_delay_ms = static_cast<DWORD>(std::strtoul(argv[3], nullptr, 10));
    g_live_ms = std::strcmp(argv[4], "forever") == 0
                    ? INFINITE
                    : static_cast<DWORD>(std::strtoul(argv[4], nullptr, 10));
    if (!HoldPidFile(g_name)) return 2;
  } else {
    return 2;
  }
  SERVICE_TABLE_ENTRYA table[] = {{g_name, ServiceMain}, {nullptr, nullptr}};
  const bool dispatched = StartServiceCtrlDispatcherA(table);
  // The dispatcher returns once the service has reported stopped; the process lives on.
  if (g_mode == Mode::kLinger && g_stopped_at != 0) {
    const DWORD since = GetTickCount() - g_stopped_at;
    Sleep(g_live_ms == INFINITE ? INFINITE : (since < g_live_ms ? g_live_ms - since : 0));
  }
  return dispatched ? 0 : 1;
}
