// The platform floor of a kivstop run with nothing of the gateway present: the same Win32 calls
// such a run must make, in the same order, and nothing else.
//
//   floor.exe          notice (flushed), the console query, four window sweeps, script path and
//                      delete, two service probes
//   floor.exe sweeps   only the four enumerate-and-read-title sweeps
//   floor.exe processes  only the calls of a look at every process: a process snapshot, and for
//                      each process OpenProcess (limited query), QueryFullProcessImageNameW and
//                      CloseHandle
//   floor.exe snapshot only the process snapshot, walked to its end
//   floor.exe upgrade-calls N  the upgrade check's calls beside the file probe, N times, timed
//                      in the process with QueryPerformanceCounter: the Session Manager key
//                      opened, both pending-operation values read into a 1 MiB buffer, the key
//                      closed; the installer's mutex opened for SYNCHRONIZE (and, where it is
//                      there, waited on for 0 ms, released and closed). Prints the mean of one
//                      round in microseconds.
//   floor.exe probe-split DIR  the file probe's calls over the program files directly in DIR,
//                      timed in the process: the folder listing alone (FindFirstFileW,
//                      FindNextFileW), then the listing with each file opened for writing with all
//                      sharing and closed (CreateFileW, CloseHandle). Prints both in
//                      microseconds, and the file count.
#include <windows.h>
// After windows.h, whose types it uses.
#include <tlhelp32.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <initializer_list>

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

void LookAtProcesses(bool open_each) {
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return;
  PROCESSENTRY32W entry = {};
  entry.dwSize = sizeof entry;
  for (BOOL more = Process32FirstW(snapshot, &entry); more;
       more = Process32NextW(snapshot, &entry)) {
    if (!open_each) continue;
    HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, entry.th32ProcessID);
    if (process == nullptr) continue;
    WCHAR path[1024];
    DWORD size = 1024;
    QueryFullProcessImageNameW(process, 0, path, &size);
    CloseHandle(process);
  }
  CloseHandle(snapshot);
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

void UpgradeCalls(int rounds) {
  static wchar_t data[512 * 1024];  // kivstop's 1 MiB
  LARGE_INTEGER frequency;
  LARGE_INTEGER start;
  LARGE_INTEGER end;
  QueryPerformanceFrequency(&frequency);
  QueryPerformanceCounter(&start);
  for (int i = 0; i < rounds; ++i) {
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Control\\Session Manager", 0,
                      KEY_READ, &key) == ERROR_SUCCESS) {
      for (const wchar_t* value : {L"PendingFileRenameOperations", L"PendingFileRenameOperations2"}) {
        DWORD type = 0;
        DWORD size = sizeof data;
        RegQueryValueExW(key, value, nullptr, &type, reinterpret_cast<BYTE*>(data), &size);
      }
      RegCloseKey(key);
    }
    HANDLE mutex = OpenMutexA(SYNCHRONIZE, FALSE, "Global\\_MSIExecute");
    if (mutex != nullptr) {
      if (WaitForSingleObject(mutex, 0) == WAIT_OBJECT_0) ReleaseMutex(mutex);
      CloseHandle(mutex);
    }
  }
  QueryPerformanceCounter(&end);
  std::printf("%.1f\n", 1e6 * static_cast<double>(end.QuadPart - start.QuadPart) /
                            static_cast<double>(frequency.QuadPart) / rounds);
}

double MicrosecondsSince(const LARGE_INTEGER& start) {
  LARGE_INTEGER now;
  LARGE_INTEGER frequency;
  QueryPerformanceCounter(&now);
  QueryPerformanceFrequency(&frequency);
  return 1e6 * static_cast<double>(now.QuadPart - start.QuadPart) /
         static_cast<double>(frequency.QuadPart);
}

// Lists DIR; with open_each, opens and closes each file as the probe does. Returns the file count.
int ListFolder(const char* folder, bool open_each) {
  wchar_t pattern[MAX_PATH];
  std::swprintf(pattern, MAX_PATH, L"%hs\\*", folder);
  WIN32_FIND_DATAW data;
  HANDLE find = FindFirstFileW(pattern, &data);
  if (find == INVALID_HANDLE_VALUE) return 0;
  int files = 0;
  do {
    if ((data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) continue;
    ++files;
    if (!open_each) continue;
    wchar_t path[MAX_PATH];
    std::swprintf(path, MAX_PATH, L"%hs\\%ls", folder, data.cFileName);
    HANDLE file = CreateFileW(path, GENERIC_WRITE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
  } while (FindNextFileW(find, &data));
  FindClose(find);
  return files;
}

void ProbeSplit(const char* folder) {
  LARGE_INTEGER start;
  QueryPerformanceCounter(&start);
  const int files = ListFolder(folder, false);
  const double listing = MicrosecondsSince(start);
  QueryPerformanceCounter(&start);
  ListFolder(folder, true);
  const double probing = MicrosecondsSince(start);
  std::printf("%.1f %.1f %d\n", listing, probing, files);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 2 && std::strcmp(argv[1], "upgrade-calls") == 0) {
    UpgradeCalls(std::atoi(argv[2]) > 0 ? std::atoi(argv[2]) : 1);
    return 0;
  }
  if (argc > 2 && std::strcmp(argv[1], "probe-split") == 0) {
    ProbeSplit(argv[2]);
    return 0;
  }
  if (argc > 1 && std::strcmp(argv[1], "sweeps") == 0) {
    Sweeps();
    return 0;
  }
  if (argc > 1 &&
      (std::strcmp(argv[1], "processes") == 0 || std::strcmp(argv[1], "snapshot") == 0)) {
    LookAtProcesses(std::strcmp(argv[1], "processes") == 0);
    return 0;
  }
  std::fputs("Stopping Kiv Messaging Suite services...\r\n", stderr);
  std::fflush(stderr);
  DWORD mode = 0;
  GetConsoleMode(GetStdHandle(STD_ERROR_HANDLE), &mode);  // redirected: fails, nothing more
  Sweeps();
  char path[MAX_PATH];
  const DWORD length = GetModuleFileNameA(nullptr, path, MAX_PATH);
  if (length >= 4 && length < MAX_PATH) {
    std::memcpy(path + length - 4, ".BAT", 5);
    DeleteFileA(path);
  }
  ProbeService("KivCore");
  ProbeService("KivMedia");
  return 0;
}
