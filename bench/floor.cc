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
//   floor.exe probe-ways DIR ROUNDS  the same files probed each way the probe could make its
//                      calls, the ways taking turns ROUNDS times in the process, timed with
//                      QueryPerformanceCounter (a machine whose speed drifts slows them all alike;
//                      each round in another order, since under Wine on a virtual machine a way
//                      may run slower or faster for the way that ran before it):
//                      the listing alone, with FindFirstFileW and with FindFirstFileExW (basic
//                      information, large fetch); the probe as kivstop makes it (the listing,
//                      CreateFileW on each full path, CloseHandle); with NtOpenFile (looked up in
//                      ntdll) on each bare name relative to a handle to DIR, the same access,
//                      sharing and options as CreateFileW asks; and two ResetEvent calls a
//                      file, which under Wine are two requests to the wineserver that do
//                      nothing, as many as the probe's open and close make; the probe as 1.4.1
//                      makes it (NtCreateFile on each bare name relative to the folder's handle
//                      for its attributes alone, GetFileInformationByHandleEx for them,
//                      GetFinalPathNameByHandleW, NtCreateFile again through that handle for
//                      writing, two CloseHandle), and six ResetEvent calls a file, as many
//                      requests as that makes. Prints each way's
//                      median and fastest round in milliseconds, and the file count.
//   floor.exe probe-threads DIR ROUNDS  as probe-ways, the probe as kivstop makes it over 2 and
//                      4 threads, each probing every 2nd or 4th file of the listing. In a process
//                      of their own: under Wine on a virtual machine, a probe on one thread right
//                      after them runs several times faster, for a round or two.
#include <windows.h>
// After windows.h, whose types it uses.
#include <tlhelp32.h>
#include <winternl.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <initializer_list>
#include <random>
#include <string>
#include <vector>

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

// The probe's ways, each over the names of the files directly in the folder.
struct ProbeWays {
  std::wstring folder;
  std::vector<std::wstring> names;
  HANDLE folder_handle;
  using NtOpenFileCall = NTSTATUS(NTAPI*)(HANDLE*, ACCESS_MASK, OBJECT_ATTRIBUTES*,
                                          IO_STATUS_BLOCK*, ULONG, ULONG);
  NtOpenFileCall nt_open_file;
  using NtCreateFileCall = NTSTATUS(NTAPI*)(HANDLE*, ACCESS_MASK, OBJECT_ATTRIBUTES*,
                                            IO_STATUS_BLOCK*, LARGE_INTEGER*, ULONG, ULONG, ULONG,
                                            ULONG, void*, ULONG);
  NtCreateFileCall nt_create_file;
};

constexpr DWORD kAllSharing = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// Lists the folder; with names, keeps each file's name. Returns the file count.
int ListNames(const ProbeWays& ways, bool extended, std::vector<std::wstring>* names) {
  const std::wstring pattern = ways.folder + L"\\*";
  WIN32_FIND_DATAW data;
  HANDLE find = extended ? FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &data,
                                            FindExSearchNameMatch, nullptr,
                                            FIND_FIRST_EX_LARGE_FETCH)
                         : FindFirstFileW(pattern.c_str(), &data);
  if (find == INVALID_HANDLE_VALUE) return 0;
  int files = 0;
  do {
    if ((data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) continue;
    ++files;
    if (names != nullptr) names->push_back(data.cFileName);
  } while (FindNextFileW(find, &data));
  FindClose(find);
  return files;
}

void ProbeByPath(const ProbeWays& ways, const std::wstring& name) {
  const std::wstring path = ways.folder + L"\\" + name;
  HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, kAllSharing, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
}

// What CreateFileW asks of NtCreateFile for the probe (as Wine's trace of it shows), the name
// relative to the folder's handle.
void ProbeRelative(const ProbeWays& ways, const std::wstring& name) {
  UNICODE_STRING unicode_name;
  unicode_name.Buffer = const_cast<wchar_t*>(name.c_str());
  unicode_name.Length = unicode_name.MaximumLength =
      static_cast<USHORT>(name.size() * sizeof(wchar_t));
  OBJECT_ATTRIBUTES attributes;
  InitializeObjectAttributes(&attributes, &unicode_name, OBJ_CASE_INSENSITIVE,
                             ways.folder_handle, nullptr);
  IO_STATUS_BLOCK status;
  HANDLE file = nullptr;
  if (ways.nt_open_file(&file, GENERIC_WRITE | SYNCHRONIZE | FILE_READ_ATTRIBUTES, &attributes,
                        &status, kAllSharing,
                        FILE_NON_DIRECTORY_FILE | FILE_SYNCHRONOUS_IO_NONALERT) >= 0) {
    CloseHandle(file);
  }
}

// The probe as 1.4.1 makes it: the file opened by name relative to the folder's handle for its
// attributes alone, those read, its final path read, then the same file opened again through
// that handle for writing; every open following no reparse point and waiting for no oplock.
HANDLE CreateRelative(const ProbeWays& ways, HANDLE root, const std::wstring& name,
                      ACCESS_MASK access) {
  UNICODE_STRING unicode_name;
  unicode_name.Buffer = name.empty() ? nullptr : const_cast<wchar_t*>(name.c_str());
  unicode_name.Length = unicode_name.MaximumLength =
      static_cast<USHORT>(name.size() * sizeof(wchar_t));
  OBJECT_ATTRIBUTES attributes;
  InitializeObjectAttributes(&attributes, &unicode_name, OBJ_CASE_INSENSITIVE, root, nullptr);
  IO_STATUS_BLOCK status;
  HANDLE file = nullptr;
  if (ways.nt_create_file(&file, access, &attributes, &status, nullptr, FILE_ATTRIBUTE_NORMAL,
                          kAllSharing, FILE_OPEN,
                          FILE_NON_DIRECTORY_FILE | FILE_OPEN_REPARSE_POINT |
                              FILE_SYNCHRONOUS_IO_NONALERT | FILE_COMPLETE_IF_OPLOCKED,
                          nullptr, 0) < 0) {
    return nullptr;
  }
  return file;
}

void ProbeLookThenReopen(const ProbeWays& ways, const std::wstring& name) {
  HANDLE looked = CreateRelative(ways, ways.folder_handle, name, FILE_READ_ATTRIBUTES | SYNCHRONIZE);
  if (looked == nullptr) return;
  struct {
    DWORD attributes;
    DWORD tag;
  } information = {};
  GetFileInformationByHandleEx(looked, static_cast<FILE_INFO_BY_HANDLE_CLASS>(9), &information,
                               sizeof information);
  wchar_t final_path[MAX_PATH];
  GetFinalPathNameByHandleW(looked, final_path, MAX_PATH, 0);
  HANDLE file = CreateRelative(ways, looked, L"", FILE_GENERIC_WRITE);
  if (file != nullptr) CloseHandle(file);
  CloseHandle(looked);
}

struct ThreadPart {
  const ProbeWays* ways;
  std::size_t first;
  std::size_t step;
};

DWORD WINAPI ProbePart(void* argument) {
  const ThreadPart& part = *static_cast<const ThreadPart*>(argument);
  for (std::size_t i = part.first; i < part.ways->names.size(); i += part.step) {
    ProbeByPath(*part.ways, part.ways->names[i]);
  }
  return 0;
}

void ProbeOverThreads(ProbeWays& ways, std::size_t threads) {
  ways.names.clear();
  ListNames(ways, false, &ways.names);
  std::vector<ThreadPart> parts(threads);
  std::vector<HANDLE> running;
  for (std::size_t i = 0; i < threads; ++i) {
    parts[i] = ThreadPart{&ways, i, threads};
    HANDLE thread = CreateThread(nullptr, 0, ProbePart, &parts[i], 0, nullptr);
    if (thread != nullptr) running.push_back(thread);
  }
  WaitForMultipleObjects(static_cast<DWORD>(running.size()), running.data(), TRUE, INFINITE);
  for (HANDLE thread : running) CloseHandle(thread);
}

// One round of one way; returns milliseconds.
double ProbeOneWay(ProbeWays& ways, int way, int files) {
  LARGE_INTEGER start;
  QueryPerformanceCounter(&start);
  switch (way) {
    case 0:
      ListNames(ways, false, nullptr);
      break;
    case 1:
      ListNames(ways, true, nullptr);
      break;
    case 2:
      ways.names.clear();
      ListNames(ways, false, &ways.names);
      for (const std::wstring& name : ways.names) ProbeByPath(ways, name);
      break;
    case 3:
      if (ways.nt_open_file == nullptr) break;
      ways.folder_handle = CreateFileW(ways.folder.c_str(), FILE_LIST_DIRECTORY | SYNCHRONIZE,
                                       kAllSharing, nullptr, OPEN_EXISTING,
                                       FILE_FLAG_BACKUP_SEMANTICS, nullptr);
      if (ways.folder_handle == INVALID_HANDLE_VALUE) break;
      ways.names.clear();
      ListNames(ways, false, &ways.names);
      for (const std::wstring& name : ways.names) ProbeRelative(ways, name);
      CloseHandle(ways.folder_handle);
      break;
    case 5:
      if (ways.nt_create_file == nullptr) break;
      ways.folder_handle = CreateFileW(ways.folder.c_str(), FILE_LIST_DIRECTORY | SYNCHRONIZE,
                                       kAllSharing, nullptr, OPEN_EXISTING,
                                       FILE_FLAG_BACKUP_SEMANTICS, nullptr);
      if (ways.folder_handle == INVALID_HANDLE_VALUE) break;
      ways.names.clear();
      ListNames(ways, false, &ways.names);
      for (const std::wstring& name : ways.names) ProbeLookThenReopen(ways, name);
      CloseHandle(ways.folder_handle);
      break;
    case 7:
    case 8:
      ProbeOverThreads(ways, way == 7 ? 2 : 4);
      break;
    default: {
      HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
      QueryPerformanceCounter(&start);
      for (int i = 0; i < (way == 6 ? 6 : 2) * files; ++i) ResetEvent(event);
      const double elapsed = MicrosecondsSince(start) / 1000;
      CloseHandle(event);
      return elapsed;
    }
  }
  return MicrosecondsSince(start) / 1000;
}

void CompareProbeWays(const char* folder, int rounds, bool threaded) {
  constexpr const char* kWays[] = {
      "the listing, FindFirstFileW",
      "the listing, FindFirstFileExW basic, large fetch",
      "the probe as 1.4.0 made it (CreateFileW, full path)",
      "the probe with NtOpenFile relative to the folder's handle",
      "two requests to the wineserver a file that do nothing (ResetEvent)",
      "the probe as 1.4.1 makes it (attributes, final path, reopened for writing)",
      "six requests to the wineserver a file that do nothing (ResetEvent)",
      "the probe over 2 threads",
      "the probe over 4 threads"};
  constexpr int kThreadedWays = 7;  // the first of the threaded ways
  const int first_way = threaded ? kThreadedWays : 0;
  const int end_way = threaded ? sizeof kWays / sizeof *kWays : kThreadedWays;
  ProbeWays ways;
  wchar_t wide[MAX_PATH];
  std::swprintf(wide, MAX_PATH, L"%hs", folder);
  ways.folder = wide;
  ways.folder_handle = nullptr;
  ways.nt_open_file = reinterpret_cast<ProbeWays::NtOpenFileCall>(
      reinterpret_cast<void (*)()>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtOpenFile")));
  ways.nt_create_file = reinterpret_cast<ProbeWays::NtCreateFileCall>(reinterpret_cast<void (*)()>(
      GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtCreateFile")));
  const int files = ListNames(ways, false, nullptr);
  std::vector<std::vector<double>> times(end_way);
  std::vector<int> order;
  for (int way = first_way; way < end_way; ++way) order.push_back(way);
  std::mt19937 shuffler(1);  // the same orders every run
  for (int round = 0; round < rounds; ++round) {
    std::shuffle(order.begin(), order.end(), shuffler);
    for (const int way : order) times[way].push_back(ProbeOneWay(ways, way, files));
  }
  std::printf("%d files, %d rounds\n", files, rounds);
  for (int way = first_way; way < end_way; ++way) {
    std::vector<double>& way_times = times[way];
    std::sort(way_times.begin(), way_times.end());
    std::printf("%s: median %.1f ms, fastest %.1f ms\n", kWays[way],
                way_times[way_times.size() / 2], way_times.front());
  }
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
  if (argc > 3 &&
      (std::strcmp(argv[1], "probe-ways") == 0 || std::strcmp(argv[1], "probe-threads") == 0)) {
    CompareProbeWays(argv[2], std::atoi(argv[3]) > 0 ? std::atoi(argv[3]) : 1,
                     std::strcmp(argv[1], "probe-threads") == 0);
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
