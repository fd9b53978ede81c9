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
//
// Install with: sc create NAME binPath= "C:\...\stand_in_service.exe NAME stop-after 3000"
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

enum class Mode { kStopAfter, kNever, kOnRelease, kRefuse, kStartPending };

char g_name[256];
char g_release_path[MAX_PATH];
Mode g_mode = Mode::kStopAfter;
DWORD g_stop_delay_ms = 0;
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
  Report(SERVICE_STOPPED, 0, 0);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3 || std::strlen(argv[1]) >= sizeof g_name) return 2;
  std::strcpy(g_name, argv[1]);
  if (std::strcmp(argv[2], "never") == 0) {
    g_mode = Mode::kNever;
  } else if (std::strcmp(argv[2], "on-release") == 0) {
    g_mode = Mode::kOnRelease;
    char exe[MAX_PATH] = "";
    const DWORD length = GetModuleFileNameA(nullptr, exe, MAX_PATH);
    if (length == 0 || length >= MAX_PATH) return 2;
    char* folder_end = std::strrchr(exe, '\\');
    if (folder_end == nullptr) return 2;
    *folder_end = '\0';
    const int written = std::snprintf(g_release_path, sizeof g_release_path, "%s\\%s.release",
                                      exe, argv[1]);
    if (written < 0 || written >= static_cast<int>(sizeof g_release_path)) return 2;
  } else if (std::strcmp(argv[2], "refuse") == 0) {
    g_mode = Mode::kRefuse;
  } else if (std::strcmp(argv[2], "start-pending") == 0) {
    g_mode = Mode::kStartPending;
  } else if (std::strcmp(argv[2], "stop-after") == 0 && argc >= 4) {
    g_stop_delay_ms = static_cast<DWORD>(std::strtoul(argv[3], nullptr, 10));
  } else {
    return 2;
  }
  SERVICE_TABLE_ENTRYA table[] = {{g_name, ServiceMain}, {nullptr, nullptr}};
  return StartServiceCtrlDispatcherA(table) ? 0 : 1;
}
