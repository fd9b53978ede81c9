// The platform floor of a kivstop run with nothing of the gateway present: the same Win32 calls
// such a run must make, in the same order, and nothing else.
//
//   floor.exe          notice (flushed), the console query, the run mutex taken, four window
//                      sweeps, script path, its read (absent) and delete, two service probes,
//                      the mutex released
//   floor.exe sweeps   only the four enumerate-and-read-title sweeps
#include <windows.h>

#include <cstdio>
#include <cstring>

namespace {

BOOL CALLBACK ReadTitle(HWND window, LPARAM) {
  char title[500];
  title[0] = '\0';
  GetWindowTextA(window, title, sizeof title);
  return TRUE;
}

void Sweeps() {
  for (int pass = 0; pass < 4; ++pass) EnumWindows(ReadTitle, 0);
}

void ProbeService(const char* name) {
  OSVERSIONINFOA version = {};
  version.dwOSVersionInfoSize = sizeof version;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  GetVersionExA(&version);
#pragma GCC diagnostic pop
  SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  if (manager == nullptr) return;
  SC_HANDLE service = OpenServiceA(manager, name, SERVICE_ALL_ACCESS);
  if (service != nullptr) CloseServiceHandle(service);
  CloseServiceHandle(manager);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "sweeps") == 0) {
    Sweeps();
    return 0;
  }
  std::fputs("Stopping Kiv Messaging Suite services...\r\n", stderr);
  std::fflush(stderr);
  DWORD mode = 0;
  GetConsoleMode(GetStdHandle(STD_ERROR_HANDLE), &mode);  // redirected: fails, nothing more
  HANDLE mutex = CreateMutexA(nullptr, FALSE, "Global\\KivstopGatewayShutdown");
  if (mutex != nullptr) WaitForSingleObject(mutex, 0);
  Sweeps();
  char path[MAX_PATH];
  const DWORD length = GetModuleFileNameA(nullptr, path, MAX_PATH);
  if (length >= 4 && length < MAX_PATH) {
    std::memcpy(path + length - 4, ".BAT", 5);
    HANDLE script =
        CreateFileA(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (script != INVALID_HANDLE_VALUE) CloseHandle(script);
    DeleteFileA(path);
  }
  ProbeService("KivCore");
  ProbeService("KivMedia");
  if (mutex != nullptr) {
    ReleaseMutex(mutex);
    CloseHandle(mutex);
  }
  return 0;
}
