// The real platform: each function forwards to the Win32 call its declaration names.
#include <windows.h>
// After <windows.h>, which they need.
#include <aclapi.h>
#include <restartmanager.h>
#include <tlhelp32.h>

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <cwchar>

#include "platform/platform.h"

namespace platform {

// The seam's own copies of the platform's values must be the platform's.
static_assert(kMessageClose == WM_CLOSE, "WM_CLOSE");
static_assert(kMessageCommand == WM_COMMAND, "WM_COMMAND");
static_assert(kSendAbortIfHung == SMTO_ABORTIFHUNG, "SMTO_ABORTIFHUNG");
static_assert(kCommandCancel == IDCANCEL, "IDCANCEL");
static_assert(kCommandNo == IDNO, "IDNO");
static_assert(kPlatformFamilyNt == VER_PLATFORM_WIN32_NT, "VER_PLATFORM_WIN32_NT");
static_assert(kManagerAllAccess == SC_MANAGER_ALL_ACCESS, "SC_MANAGER_ALL_ACCESS");
static_assert(kServiceAllAccess == SERVICE_ALL_ACCESS, "SERVICE_ALL_ACCESS");
static_assert(kServiceStopped == SERVICE_STOPPED, "SERVICE_STOPPED");
static_assert(kServiceStopPending == SERVICE_STOP_PENDING, "SERVICE_STOP_PENDING");
static_assert(kServiceRunning == SERVICE_RUNNING, "SERVICE_RUNNING");
static_assert(kControlStop == SERVICE_CONTROL_STOP, "SERVICE_CONTROL_STOP");
static_assert(kServiceActive == SERVICE_ACTIVE, "SERVICE_ACTIVE");
static_assert(kErrorAccessDenied == ERROR_ACCESS_DENIED, "ERROR_ACCESS_DENIED");
static_assert(kErrorDependentServicesRunning == ERROR_DEPENDENT_SERVICES_RUNNING,
              "ERROR_DEPENDENT_SERVICES_RUNNING");
static_assert(kErrorServiceDoesNotExist == ERROR_SERVICE_DOES_NOT_EXIST,
              "ERROR_SERVICE_DOES_NOT_EXIST");
static_assert(kErrorServiceCannotAcceptControl == ERROR_SERVICE_CANNOT_ACCEPT_CTRL,
              "ERROR_SERVICE_CANNOT_ACCEPT_CTRL");
static_assert(kErrorServiceNotActive == ERROR_SERVICE_NOT_ACTIVE, "ERROR_SERVICE_NOT_ACTIVE");
static_assert(kMaxPath == MAX_PATH, "MAX_PATH");
static_assert(kAnsiCodePage == CP_ACP, "CP_ACP");
static_assert(kErrorSharingViolation == ERROR_SHARING_VIOLATION, "ERROR_SHARING_VIOLATION");
static_assert(kErrorLockViolation == ERROR_LOCK_VIOLATION, "ERROR_LOCK_VIOLATION");
static_assert(kErrorMoreData == ERROR_MORE_DATA, "ERROR_MORE_DATA");
static_assert(kErrorServiceMarkedForDelete == ERROR_SERVICE_MARKED_FOR_DELETE,
              "ERROR_SERVICE_MARKED_FOR_DELETE");
static_assert(kRegistryMultiString == REG_MULTI_SZ, "REG_MULTI_SZ");
static_assert(kDriveUnknown == DRIVE_UNKNOWN, "DRIVE_UNKNOWN");
static_assert(kDriveNoRootDir == DRIVE_NO_ROOT_DIR, "DRIVE_NO_ROOT_DIR");
static_assert(kDriveRemovable == DRIVE_REMOVABLE, "DRIVE_REMOVABLE");
static_assert(kDriveFixed == DRIVE_FIXED, "DRIVE_FIXED");
static_assert(kDriveRemote == DRIVE_REMOTE, "DRIVE_REMOTE");
static_assert(kDriveCdRom == DRIVE_CDROM, "DRIVE_CDROM");
static_assert(kDriveRamDisk == DRIVE_RAMDISK, "DRIVE_RAMDISK");
static_assert(kManagerConnect == SC_MANAGER_CONNECT, "SC_MANAGER_CONNECT");
static_assert(kServiceChangeConfig == SERVICE_CHANGE_CONFIG, "SERVICE_CHANGE_CONFIG");
static_assert(kRestartAppExplorer == RmExplorer, "RmExplorer");
static_assert(kRestartAppService == RmService, "RmService");
static_assert(kRestartProgramNameCapacity == CCH_RM_MAX_APP_NAME + 1, "CCH_RM_MAX_APP_NAME");
static_assert(kRestartServiceNameCapacity == CCH_RM_MAX_SVC_NAME + 1, "CCH_RM_MAX_SVC_NAME");
static_assert(kEventWarning == EVENTLOG_WARNING_TYPE, "EVENTLOG_WARNING_TYPE");
static_assert(kEventInformation == EVENTLOG_INFORMATION_TYPE, "EVENTLOG_INFORMATION_TYPE");
static_assert(kRegistryString == REG_SZ, "REG_SZ");
static_assert(kRegistryDword == REG_DWORD, "REG_DWORD");
static_assert(kErrorTimeout == ERROR_TIMEOUT, "ERROR_TIMEOUT");
static_assert(sizeof(WideChar) == sizeof(WCHAR), "a UTF-16 unit");
static_assert(kErrorFileNotFound == ERROR_FILE_NOT_FOUND, "ERROR_FILE_NOT_FOUND");
static_assert(kWaitObject0 == WAIT_OBJECT_0, "WAIT_OBJECT_0");
static_assert(kWaitAbandoned == WAIT_ABANDONED, "WAIT_ABANDONED");
static_assert(kWaitTimeout == WAIT_TIMEOUT, "WAIT_TIMEOUT");
static_assert(kWaitFailed == WAIT_FAILED, "WAIT_FAILED");
static_assert(kInvalidFileAttributes == INVALID_FILE_ATTRIBUTES, "INVALID_FILE_ATTRIBUTES");
static_assert(kFileAttributeDirectory == FILE_ATTRIBUTE_DIRECTORY, "FILE_ATTRIBUTE_DIRECTORY");
static_assert(kProcessSynchronize == SYNCHRONIZE, "SYNCHRONIZE");
static_assert(kProcessQueryLimited == PROCESS_QUERY_LIMITED_INFORMATION,
              "PROCESS_QUERY_LIMITED_INFORMATION");
static_assert(kProcessQueryInformation == PROCESS_QUERY_INFORMATION, "PROCESS_QUERY_INFORMATION");
static_assert(kErrorInvalidParameter == ERROR_INVALID_PARAMETER, "ERROR_INVALID_PARAMETER");
static_assert(kServiceOwnProcess == SERVICE_WIN32_OWN_PROCESS, "SERVICE_WIN32_OWN_PROCESS");
static_assert(kServiceShareProcess == SERVICE_WIN32_SHARE_PROCESS, "SERVICE_WIN32_SHARE_PROCESS");

namespace {

struct EnumTarget {
  WindowEnumProc proc;
  std::intptr_t context;
};

BOOL CALLBACK ForwardEnumWindows(HWND window, LPARAM target_address) {
  const EnumTarget* target = reinterpret_cast<const EnumTarget*>(target_address);
  return target->proc(window, target->context) ? TRUE : FALSE;
}

const WCHAR* Wide(const WideChar* text) { return reinterpret_cast<const WCHAR*>(text); }
WCHAR* Wide(WideChar* text) { return reinterpret_cast<WCHAR*>(text); }

bool IsHighSurrogate(WideChar unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool IsLowSurrogate(WideChar unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

// The start of the character that the byte at cut (not the text's last) belongs to: a double-byte
// code page's characters are found from the text's start, a UTF-8 sequence by its continuation
// bytes (at most three).
unsigned long CharacterStart(const char* text, unsigned long cut) {
  if (GetACP() == CP_UTF8) {
    for (int back = 0; back < 3 && cut > 0 && (static_cast<BYTE>(text[cut]) & 0xC0) == 0x80;
         ++back) {
      --cut;
    }
    return cut;
  }
  unsigned long start = 0;
  for (;;) {
    const unsigned long next = start + (IsDBCSLeadByte(static_cast<BYTE>(text[start])) ? 2 : 1);
    if (next > cut) return start;
    start = next;
  }
}

// A value name in ASCII, widened unit by unit; false when it does not fit.
bool WidenAsciiName(const char* name, WCHAR (&wide)[kRegistryNameCapacity]) {
  for (unsigned i = 0; i < kRegistryNameCapacity; ++i) {
    wide[i] = static_cast<BYTE>(name[i]);
    if (name[i] == '\0') return true;
  }
  return false;
}

// A function some systems lack, found in its module when first asked for: imported, it would keep
// the executable from loading where it is missing (GetShellWindow, the tool help calls,
// ProcessIdToSessionId, QueryServiceStatusEx and GetSystemWindowsDirectoryW came with Windows
// 2000 or its NT 4 editions, QueryFullProcessImageNameW with Windows Vista; the window station
// calls and QueryServiceConfigW belong to the NT family, which Windows 98 is not). Plain data,
// constant-initialized: no guard, no constructor at start-up.
struct LateBound {
  const char* module;
  const char* name;
  bool looked_up;
  FARPROC address;  // null where the module lacks it
};

// The function's address as the type of the call, or null where it is missing. The detour
// through void (*)() is the cast between function types that is meant for this.
template <typename Function>
Function Find(LateBound& function) {
  if (!function.looked_up) {
    const HMODULE module = GetModuleHandleA(function.module);
    function.address = module != nullptr ? GetProcAddress(module, function.name) : nullptr;
    function.looked_up = true;
  }
  return reinterpret_cast<Function>(reinterpret_cast<void (*)()>(function.address));
}

// The calls' types as their documentation gives them, declared here because the headers declare
// some only for the systems that have them.
using GetShellWindowCall = HWND(WINAPI*)();
using GetConsoleWindowCall = HWND(WINAPI*)();
using ProcessIdToSessionIdCall = BOOL(WINAPI*)(DWORD, DWORD*);
using CreateToolhelp32SnapshotCall = HANDLE(WINAPI*)(DWORD, DWORD);
using Process32WCall = BOOL(WINAPI*)(HANDLE, PROCESSENTRY32W*);
using QueryFullProcessImageNameWCall = BOOL(WINAPI*)(HANDLE, DWORD, WCHAR*, DWORD*);
using GetProcessTimesCall = BOOL(WINAPI*)(HANDLE, FILETIME*, FILETIME*, FILETIME*, FILETIME*);
using GetSystemWindowsDirectoryWCall = UINT(WINAPI*)(WCHAR*, UINT);
using GetProcessWindowStationCall = HWINSTA(WINAPI*)();
using GetUserObjectInformationACall = BOOL(WINAPI*)(HANDLE, int, void*, DWORD, DWORD*);
using QueryServiceStatusExCall = BOOL(WINAPI*)(SC_HANDLE, SC_STATUS_TYPE, BYTE*, DWORD, DWORD*);
using QueryServiceConfigWCall = BOOL(WINAPI*)(SC_HANDLE, QUERY_SERVICE_CONFIGW*, DWORD, DWORD*);

using SetDefaultDllDirectoriesCall = BOOL(WINAPI*)(DWORD);
LateBound g_set_default_dll_directories = {"kernel32.dll", "SetDefaultDllDirectories", false,
                                           nullptr};
LateBound g_get_shell_window = {"user32.dll", "GetShellWindow", false, nullptr};
// Windows 2000 and later; on Windows 98 there is no console window to pass over.
LateBound g_get_console_window = {"kernel32.dll", "GetConsoleWindow", false, nullptr};
LateBound g_process_id_to_session_id = {"kernel32.dll", "ProcessIdToSessionId", false, nullptr};
LateBound g_create_toolhelp32_snapshot = {"kernel32.dll", "CreateToolhelp32Snapshot", false,
                                          nullptr};
LateBound g_process32_first_w = {"kernel32.dll", "Process32FirstW", false, nullptr};
LateBound g_process32_next_w = {"kernel32.dll", "Process32NextW", false, nullptr};
LateBound g_query_full_process_image_name_w = {"kernel32.dll", "QueryFullProcessImageNameW", false,
                                               nullptr};
// Windows 95, 98 and Me keep no process times.
LateBound g_get_process_times = {"kernel32.dll", "GetProcessTimes", false, nullptr};
LateBound g_get_system_windows_directory_w = {"kernel32.dll", "GetSystemWindowsDirectoryW", false,
                                              nullptr};
LateBound g_get_process_window_station = {"user32.dll", "GetProcessWindowStation", false, nullptr};
LateBound g_get_user_object_information_a = {"user32.dll", "GetUserObjectInformationA", false,
                                             nullptr};
LateBound g_query_service_status_ex = {"advapi32.dll", "QueryServiceStatusEx", false, nullptr};
LateBound g_query_service_config_w = {"advapi32.dll", "QueryServiceConfigW", false, nullptr};

// QueryServiceConfigW's record and the strings it points to: 8 KiB is the most the call gives.
constexpr DWORD kServiceConfigBytes = 8192;

}  // namespace

// The C runtime buffers standard error when it is a file or a pipe; an operator's log must have
// each line the moment it is written.
bool SearchLibrariesInSystemFolderOnly() {
  constexpr DWORD kSystem32Only = 0x00000800;  // LOAD_LIBRARY_SEARCH_SYSTEM32
  const auto call = Find<SetDefaultDllDirectoriesCall>(g_set_default_dll_directories);
  return call != nullptr && call(kSystem32Only) != 0;
}

void WriteToStandardError(const char* text) {
  std::fputs(text, stderr);
  std::fflush(stderr);
}

unsigned StandardErrorConsoleWidth() {
  HANDLE handle = GetStdHandle(STD_ERROR_HANDLE);
  DWORD mode = 0;
  CONSOLE_SCREEN_BUFFER_INFO info = {};
  if (!GetConsoleMode(handle, &mode) || !GetConsoleScreenBufferInfo(handle, &info)) return 0;
  const int width = info.srWindow.Right - info.srWindow.Left + 1;
  return width > 0 ? static_cast<unsigned>(width) : 0;
}

bool WriteConsoleText(const WideChar* text, unsigned long length) {
  DWORD written = 0;
  return WriteConsoleW(GetStdHandle(STD_ERROR_HANDLE), text, length, &written, nullptr) != 0 &&
         written == length;
}

namespace {
ConsoleControlHandler g_console_control = nullptr;
BOOL WINAPI ForwardConsoleControl(DWORD control) {
  if (g_console_control != nullptr) g_console_control(control);
  return FALSE;  // the next handler, the system's, ends the process
}
}  // namespace

bool AddConsoleControlHandler(ConsoleControlHandler handler) {
  g_console_control = handler;
  return SetConsoleCtrlHandler(ForwardConsoleControl, TRUE) != 0;
}

WindowHandle ConsoleWindow() {
  const auto get_console_window = Find<GetConsoleWindowCall>(g_get_console_window);
  return get_console_window != nullptr ? get_console_window() : nullptr;
}

void EnumerateTopLevelWindows(WindowEnumProc proc, std::intptr_t context) {
  EnumTarget target{proc, context};
  EnumWindows(ForwardEnumWindows, reinterpret_cast<LPARAM>(&target));
}

int ReadWindowTitle(WindowHandle window, char* buffer, int capacity) {
  return GetWindowTextA(static_cast<HWND>(window), buffer, capacity);
}

int ReadWindowTitleWide(WindowHandle window, WideChar* buffer, int capacity) {
  return GetWindowTextW(static_cast<HWND>(window), reinterpret_cast<WCHAR*>(buffer), capacity);
}

bool SendMessageBounded(WindowHandle window, unsigned message, std::uintptr_t wparam,
                        std::intptr_t lparam, unsigned flags, unsigned timeout_ms,
                        unsigned long* error) {
  DWORD_PTR result = 0;
  if (SendMessageTimeoutA(static_cast<HWND>(window), message, wparam, lparam, flags, timeout_ms,
                          &result) != 0) {
    return true;
  }
  *error = GetLastError();
  return false;
}

bool WindowExists(WindowHandle window) { return IsWindow(static_cast<HWND>(window)) != 0; }

void SleepMilliseconds(unsigned ms) { Sleep(ms); }

bool QueryPlatformFamily(unsigned long* platform_id) {
  OSVERSIONINFOA version = {};
  version.dwOSVersionInfoSize = sizeof(version);  // 148
  // GetVersionExA is deprecated, but it is the call that tells the NT family from the others.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  if (!GetVersionExA(&version)) return false;
#pragma GCC diagnostic pop
  *platform_id = version.dwPlatformId;
  return true;
}

bool QueryMajorVersion(unsigned long* major_version) {
  OSVERSIONINFOA version = {};
  version.dwOSVersionInfoSize = sizeof(version);  // 148
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  if (!GetVersionExA(&version)) return false;
#pragma GCC diagnostic pop
  *major_version = version.dwMajorVersion;
  return true;
}

ServiceHandle OpenServiceManager(unsigned long access) {
  return OpenSCManagerA(nullptr, nullptr, access);
}

ServiceHandle OpenNamedService(ServiceHandle manager, const char* name, unsigned long access,
                               unsigned long* error) {
  SC_HANDLE service = OpenServiceA(static_cast<SC_HANDLE>(manager), name, access);
  if (service == nullptr) *error = GetLastError();
  return service;
}

bool QueryServiceState(ServiceHandle service, unsigned long* current_state) {
  SERVICE_STATUS status = {};
  if (!QueryServiceStatus(static_cast<SC_HANDLE>(service), &status)) return false;
  *current_state = status.dwCurrentState;
  return true;
}

bool SendServiceControl(ServiceHandle service, unsigned long control, unsigned long* error) {
  SERVICE_STATUS status = {};
  if (ControlService(static_cast<SC_HANDLE>(service), control, &status)) return true;
  *error = GetLastError();
  return false;
}

long ListDependentServices(ServiceHandle service, unsigned long states,
                           char (*names)[kServiceNameCapacity], unsigned long capacity) {
  // The records, and the strings they point to, land in this buffer; DWORD_PTR aligns it.
  DWORD_PTR buffer[kDependentsBufferBytes / sizeof(DWORD_PTR)];
  auto* records = reinterpret_cast<ENUM_SERVICE_STATUSA*>(buffer);
  DWORD needed = 0;
  DWORD listed = 0;
  if (!EnumDependentServicesA(static_cast<SC_HANDLE>(service), states, records, sizeof buffer,
                              &needed, &listed)) {
    return -1;
  }
  for (DWORD i = 0; i < listed && i < capacity; ++i) {
    std::snprintf(names[i], kServiceNameCapacity, "%s", records[i].lpServiceName);
  }
  return static_cast<long>(listed);
}

void ReleaseServiceHandle(ServiceHandle handle) {
  CloseServiceHandle(static_cast<SC_HANDLE>(handle));
}

unsigned long DescribeSystemError(unsigned long error, char* buffer, unsigned long capacity) {
  if (capacity == 0) return 0;
  buffer[0] = '\0';
  return FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, error,
                        0, buffer, capacity, nullptr);
}

unsigned long GetExecutablePathWide(WideChar* buffer, unsigned long capacity) {
  if (capacity == 0) return 0;  // the call's answer too, with nothing to end
  const DWORD length = GetModuleFileNameW(nullptr, Wide(buffer), capacity);
  if (length == capacity) buffer[capacity - 1] = u'\0';  // Windows XP leaves a cut path unended
  return length;
}

unsigned long ConsoleOutputCodePage() { return GetConsoleOutputCP(); }

unsigned long OemCodePage() { return GetOEMCP(); }

namespace {

// The code pages for which WideCharToMultiByte takes no flags, as its documentation lists them;
// for the two Unicode ones it takes no default character either.
bool TakesNoFlags(UINT code_page) {
  return code_page == 42 || (code_page >= 50220 && code_page <= 50229) ||
         (code_page >= 57002 && code_page <= 57011) || code_page == CP_UTF7 ||
         code_page == CP_UTF8;
}

}  // namespace

unsigned long NarrowToCodePage(unsigned long code_page, const WideChar* text, unsigned long length,
                               char* buffer, unsigned long capacity) {
  if (capacity == 0) return 0;
  const UINT page = static_cast<UINT>(code_page);
  const UINT actual = page == CP_ACP ? GetACP() : page;
  const bool plain = TakesNoFlags(actual);
  const bool unicode = actual == CP_UTF7 || actual == CP_UTF8;
  const DWORD flags = plain ? 0 : WC_NO_BEST_FIT_CHARS;
  const char* const default_char = unicode ? nullptr : "?";
  unsigned long stored = 0;
  unsigned long next = 0;
  while (next < length) {
    const int units =
        next + 1 < length && IsHighSurrogate(text[next]) && IsLowSurrogate(text[next + 1]) ? 2 : 1;
    char bytes[8];  // more than the longest character of any code page
    const int count = WideCharToMultiByte(page, flags, Wide(text + next), units, bytes,
                                          sizeof bytes, default_char, nullptr);
    if (count <= 0 || stored + static_cast<unsigned long>(count) > capacity - 1) break;
    std::memcpy(buffer + stored, bytes, static_cast<std::size_t>(count));
    stored += static_cast<unsigned long>(count);
    next += static_cast<unsigned long>(units);
  }
  buffer[stored] = '\0';
  return stored;
}

unsigned long WidenFromCodePage(const char* text, unsigned long length, WideChar* buffer,
                                unsigned long capacity) {
  if (capacity == 0) return 0;
  const unsigned long taken = length <= capacity - 1 ? length : CharacterStart(text, capacity - 1);
  // MultiByteToWideChar fails when given no bytes at all.
  const int units = taken == 0 ? 0
                               : MultiByteToWideChar(CP_ACP, 0, text, static_cast<int>(taken),
                                                     Wide(buffer), static_cast<int>(capacity - 1));
  const unsigned long stored = units > 0 ? static_cast<unsigned long>(units) : 0;
  buffer[stored] = u'\0';
  return stored;
}

EventSourceHandle OpenEventSource(const char* source) {
  return RegisterEventSourceA(nullptr, source);
}

bool ReportEventStringsWide(EventSourceHandle source, unsigned short type, unsigned long event_id,
                            const Sid* user, const WideChar* const* strings, unsigned short count) {
  PSID sid = user != nullptr ? const_cast<unsigned char*>(user->bytes) : nullptr;
  return ReportEventW(source, type, 0, event_id, sid, count, 0,
                      const_cast<const WCHAR**>(reinterpret_cast<const WCHAR* const*>(strings)),
                      nullptr) != 0;
}

void CloseEventSource(EventSourceHandle source) { DeregisterEventSource(source); }

RegistryKey OpenMachineKeyToRead(const char* path) {
  HKEY key = nullptr;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, path, 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS) {
    return nullptr;
  }
  return key;  // closed by CloseRegistryKey
}

RegistryKey CreateMachineKeyToWrite(const char* path) {
  HKEY key = nullptr;
  if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, path, 0, nullptr, REG_OPTION_NON_VOLATILE,
                      KEY_QUERY_VALUE | KEY_SET_VALUE, nullptr, &key, nullptr) != ERROR_SUCCESS) {
    return nullptr;
  }
  return key;  // closed by CloseRegistryKey
}

bool ReadRegistryValueWide(RegistryKey key, const char* name, unsigned long* type, void* data,
                           unsigned long* size) {
  WCHAR wide_name[kRegistryNameCapacity];
  if (!WidenAsciiName(name, wide_name)) return false;
  DWORD value_type = 0;
  DWORD value_size = *size;
  const LONG result = RegQueryValueExW(static_cast<HKEY>(key), wide_name, nullptr, &value_type,
                                       static_cast<BYTE*>(data), &value_size);
  *type = value_type;
  *size = value_size;
  return result == ERROR_SUCCESS;
}

bool WriteRegistryValueWide(RegistryKey key, const char* name, unsigned long type, const void* data,
                            unsigned long size) {
  WCHAR wide_name[kRegistryNameCapacity];
  if (!WidenAsciiName(name, wide_name)) return false;
  return RegSetValueExW(static_cast<HKEY>(key), wide_name, 0, type, static_cast<const BYTE*>(data),
                        size) == ERROR_SUCCESS;
}

void CloseRegistryKey(RegistryKey key) { RegCloseKey(static_cast<HKEY>(key)); }

bool GetAccountNameWide(WideChar* buffer, unsigned long capacity) {
  DWORD size = capacity;
  return GetUserNameW(Wide(buffer), &size) != 0;
}

RemoveResult RemoveFileWide(const WideChar* path) {
  if (DeleteFileW(Wide(path))) return RemoveResult::kRemoved;
  return GetLastError() == ERROR_FILE_NOT_FOUND ? RemoveResult::kAbsent : RemoveResult::kFailed;
}

FileHandle OpenFileForUpdateWide(const WideChar* path) {
  HANDLE file =
      CreateFileW(Wide(path), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                  nullptr, OPEN_ALWAYS,
                  FILE_ATTRIBUTE_NORMAL | SECURITY_SQOS_PRESENT | SECURITY_ANONYMOUS, nullptr);
  if (file == INVALID_HANDLE_VALUE) return nullptr;
  return file;  // closed by CloseFile
}

bool SeekFromFileEnd(FileHandle file, long distance) {
  return SetFilePointer(file, distance, nullptr, FILE_END) != INVALID_SET_FILE_POINTER;
}

bool WriteFileBytes(FileHandle file, const char* bytes, unsigned long length,
                    unsigned long* written) {
  DWORD count = 0;
  const BOOL ok = WriteFile(file, bytes, length, &count, nullptr);
  *written = count;
  return ok != 0;
}

void CloseFile(FileHandle file) { CloseHandle(file); }

unsigned long ReadFileAttributesWide(const WideChar* path) {
  return GetFileAttributesW(Wide(path));
}

FileHandle OpenFileForReadingWide(const WideChar* path) {
  HANDLE file =
      CreateFileW(Wide(path), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                  nullptr, OPEN_EXISTING,
                  FILE_ATTRIBUTE_NORMAL | SECURITY_SQOS_PRESENT | SECURITY_ANONYMOUS, nullptr);
  if (file == INVALID_HANDLE_VALUE) return nullptr;
  return file;  // closed by CloseFile
}

bool ReadFileBytes(FileHandle file, char* buffer, unsigned long capacity, unsigned long* read) {
  DWORD count = 0;
  const BOOL ok = ReadFile(file, buffer, capacity, &count, nullptr);
  *read = count;
  return ok != 0;
}

MutexHandle CreateNamedMutex(const char* name, unsigned long* error) {
  HANDLE mutex = CreateMutexA(nullptr, FALSE, name);
  if (mutex == nullptr) *error = GetLastError();
  return mutex;  // closed by CloseMutex
}

MutexHandle OpenNamedMutex(const char* name, unsigned long* error) {
  HANDLE mutex = OpenMutexA(SYNCHRONIZE | MUTEX_MODIFY_STATE, FALSE, name);
  if (mutex == nullptr) *error = GetLastError();
  return mutex;  // closed by CloseMutex
}

unsigned long WaitForMutex(MutexHandle mutex, unsigned long timeout_ms) {
  return WaitForSingleObject(mutex, timeout_ms);
}

bool ReleaseMutexOwnership(MutexHandle mutex) { return ReleaseMutex(mutex) != 0; }

void CloseMutex(MutexHandle mutex) { CloseHandle(mutex); }

unsigned long CurrentProcessId() { return GetCurrentProcessId(); }

unsigned long WindowProcessId(WindowHandle window) {
  DWORD id = 0;
  if (GetWindowThreadProcessId(static_cast<HWND>(window), &id) == 0) return 0;
  return id;
}

WindowHandle ShellWindow() {
  const auto get_shell_window = Find<GetShellWindowCall>(g_get_shell_window);
  return get_shell_window != nullptr ? get_shell_window() : nullptr;
}

ProcessHandle OpenProcessById(unsigned long id, unsigned long access, unsigned long* error) {
  HANDLE process = OpenProcess(access, FALSE, id);
  if (process == nullptr) *error = GetLastError();
  return process;  // closed by CloseProcess
}

unsigned long WaitForProcessEnd(ProcessHandle process, unsigned long timeout_ms) {
  return WaitForSingleObject(process, timeout_ms);
}

unsigned long ProcessProgramPath(ProcessHandle process, WideChar* buffer, unsigned long capacity) {
  const auto query = Find<QueryFullProcessImageNameWCall>(g_query_full_process_image_name_w);
  DWORD size = capacity;  // in UTF-16 units, the zero among them; on return, without it
  if (query == nullptr || !query(process, 0, Wide(buffer), &size)) return 0;
  return size;
}

void CloseProcess(ProcessHandle process) { CloseHandle(process); }

bool ProcessStartTime(ProcessHandle process, std::uint64_t* started) {
  const auto query = Find<GetProcessTimesCall>(g_get_process_times);
  FILETIME created = {};
  FILETIME exited = {};
  FILETIME kernel = {};
  FILETIME user = {};
  if (query == nullptr || !query(process, &created, &exited, &kernel, &user)) return false;
  *started = (static_cast<std::uint64_t>(created.dwHighDateTime) << 32) | created.dwLowDateTime;
  return true;
}

bool ProcessSession(unsigned long id, unsigned long* session) {
  const auto query = Find<ProcessIdToSessionIdCall>(g_process_id_to_session_id);
  DWORD value = 0;
  if (query == nullptr || !query(id, &value)) return false;
  *session = value;
  return true;
}

bool EnumerateProcesses(ProcessEnumProc proc, std::intptr_t context) {
  const auto snapshot_call = Find<CreateToolhelp32SnapshotCall>(g_create_toolhelp32_snapshot);
  const auto first = Find<Process32WCall>(g_process32_first_w);
  const auto next = Find<Process32WCall>(g_process32_next_w);
  if (snapshot_call == nullptr || first == nullptr || next == nullptr) return false;
  HANDLE snapshot = snapshot_call(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return false;
  PROCESSENTRY32W entry = {};
  entry.dwSize = sizeof(entry);
  for (BOOL more = first(snapshot, &entry); more; more = next(snapshot, &entry)) {
    proc(entry.th32ProcessID, entry.th32ParentProcessID, context);
  }
  CloseHandle(snapshot);
  return true;
}

unsigned long TickCount() { return GetTickCount(); }

std::uint64_t SystemTimeNow() {
  FILETIME now = {};
  GetSystemTimeAsFileTime(&now);
  return (static_cast<std::uint64_t>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
}

unsigned long WindowsFolder(WideChar* buffer, unsigned long capacity) {
  const auto query = Find<GetSystemWindowsDirectoryWCall>(g_get_system_windows_directory_w);
  if (query == nullptr) return 0;
  // The length without the zero when it fits; the size it needs, the zero among it, when not.
  const UINT length = query(Wide(buffer), capacity);
  return length < capacity ? length : 0;
}

bool WindowStationVisible(bool* visible) {
  const auto station_call = Find<GetProcessWindowStationCall>(g_get_process_window_station);
  const auto information = Find<GetUserObjectInformationACall>(g_get_user_object_information_a);
  if (station_call == nullptr || information == nullptr) return false;
  HWINSTA station = station_call();  // not to be closed
  USEROBJECTFLAGS flags = {};
  DWORD needed = 0;
  if (station == nullptr || !information(station, UOI_FLAGS, &flags, sizeof flags, &needed)) {
    return false;
  }
  *visible = (flags.dwFlags & WSF_VISIBLE) != 0;
  return true;
}

bool QueryServiceProcess(ServiceHandle service, unsigned long* state, unsigned long* process_id,
                         unsigned long* type) {
  const auto query = Find<QueryServiceStatusExCall>(g_query_service_status_ex);
  SERVICE_STATUS_PROCESS status = {};
  DWORD needed = 0;
  if (query == nullptr || !query(static_cast<SC_HANDLE>(service), SC_STATUS_PROCESS_INFO,
                                 reinterpret_cast<BYTE*>(&status), sizeof status, &needed)) {
    return false;
  }
  *state = status.dwCurrentState;
  *process_id = status.dwProcessId;
  *type = status.dwServiceType;
  return true;
}

unsigned long ServiceCommandLine(ServiceHandle service, WideChar* buffer, unsigned long capacity) {
  const auto query = Find<QueryServiceConfigWCall>(g_query_service_config_w);
  // The record, and the strings it points to, land in this buffer; DWORD_PTR aligns it.
  DWORD_PTR storage[kServiceConfigBytes / sizeof(DWORD_PTR)];
  auto* config = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(storage);
  DWORD needed = 0;
  if (capacity == 0 || query == nullptr ||
      !query(static_cast<SC_HANDLE>(service), config, sizeof storage, &needed) ||
      config->lpBinaryPathName == nullptr) {
    return 0;
  }
  const std::size_t length = std::wcslen(config->lpBinaryPathName);
  if (length + 1 > capacity) return 0;
  std::memcpy(buffer, config->lpBinaryPathName, (length + 1) * sizeof(WCHAR));
  return static_cast<unsigned long>(length);
}

// Security.

static_assert(kErrorCallNotImplemented == ERROR_CALL_NOT_IMPLEMENTED, "ERROR_CALL_NOT_IMPLEMENTED");
static_assert(kErrorNoneMapped == ERROR_NONE_MAPPED, "ERROR_NONE_MAPPED");
static_assert(kErrorInsufficientBuffer == ERROR_INSUFFICIENT_BUFFER, "ERROR_INSUFFICIENT_BUFFER");
static_assert(kFileAttributeReparsePoint == FILE_ATTRIBUTE_REPARSE_POINT,
              "FILE_ATTRIBUTE_REPARSE_POINT");
static_assert(kSidCapacity == SECURITY_MAX_SID_SIZE, "SECURITY_MAX_SID_SIZE");
static_assert(kFileAddFile == FILE_ADD_FILE && kFileAddFile == FILE_WRITE_DATA, "FILE_ADD_FILE");
static_assert(kFileAppendData == FILE_APPEND_DATA, "FILE_APPEND_DATA");
static_assert(kFileDeleteChild == FILE_DELETE_CHILD, "FILE_DELETE_CHILD");
static_assert(kDelete == DELETE, "DELETE");
static_assert(kReadControl == READ_CONTROL, "READ_CONTROL");
static_assert(kWriteDac == WRITE_DAC, "WRITE_DAC");
static_assert(kWriteOwner == WRITE_OWNER, "WRITE_OWNER");
static_assert(kGenericAll == GENERIC_ALL, "GENERIC_ALL");
static_assert(kGenericWrite == GENERIC_WRITE, "GENERIC_WRITE");
static_assert(kMutexAllAccess == MUTEX_ALL_ACCESS, "MUTEX_ALL_ACCESS");
static_assert(kErrorInvalidHandle == ERROR_INVALID_HANDLE, "ERROR_INVALID_HANDLE");
static_assert(kErrorInvalidOwner == ERROR_INVALID_OWNER, "ERROR_INVALID_OWNER");
static_assert(kAceAccessAllowed == ACCESS_ALLOWED_ACE_TYPE, "ACCESS_ALLOWED_ACE_TYPE");
static_assert(kAceAccessDenied == ACCESS_DENIED_ACE_TYPE, "ACCESS_DENIED_ACE_TYPE");
static_assert(kAceAccessAllowedCallback == ACCESS_ALLOWED_CALLBACK_ACE_TYPE,
              "ACCESS_ALLOWED_CALLBACK_ACE_TYPE");
static_assert(kAceAccessDeniedCallback == ACCESS_DENIED_CALLBACK_ACE_TYPE,
              "ACCESS_DENIED_CALLBACK_ACE_TYPE");
static_assert(kAceObjectInherit == OBJECT_INHERIT_ACE, "OBJECT_INHERIT_ACE");
static_assert(kAceContainerInherit == CONTAINER_INHERIT_ACE, "CONTAINER_INHERIT_ACE");
static_assert(kAceInheritOnly == INHERIT_ONLY_ACE, "INHERIT_ONLY_ACE");

namespace {

using GetNamedSecurityInfoWCall = DWORD(WINAPI*)(LPCWSTR, SE_OBJECT_TYPE, SECURITY_INFORMATION,
                                                 PSID*, PSID*, PACL*, PACL*, PSECURITY_DESCRIPTOR*);
using GetSecurityInfoCall = DWORD(WINAPI*)(HANDLE, SE_OBJECT_TYPE, SECURITY_INFORMATION, PSID*,
                                           PSID*, PACL*, PACL*, PSECURITY_DESCRIPTOR*);
using OpenProcessTokenCall = BOOL(WINAPI*)(HANDLE, DWORD, PHANDLE);
using GetTokenInformationCall = BOOL(WINAPI*)(HANDLE, TOKEN_INFORMATION_CLASS, LPVOID, DWORD,
                                              PDWORD);
using GetFinalPathNameByHandleWCall = DWORD(WINAPI*)(HANDLE, LPWSTR, DWORD, DWORD);
using LookupPrivilegeValueWCall = BOOL(WINAPI*)(LPCWSTR, LPCWSTR, PLUID);
using AdjustTokenPrivilegesCall = BOOL(WINAPI*)(HANDLE, BOOL, PTOKEN_PRIVILEGES, DWORD,
                                                PTOKEN_PRIVILEGES, PDWORD);
using LookupAccountSidWCall = BOOL(WINAPI*)(LPCWSTR, PSID, LPWSTR, LPDWORD, LPWSTR, LPDWORD,
                                            PSID_NAME_USE);

// Windows 2000 and later, or the NT family only: looked up when first called, as above.
LateBound g_get_named_security_info_w = {"advapi32.dll", "GetNamedSecurityInfoW", false, nullptr};
LateBound g_get_security_info = {"advapi32.dll", "GetSecurityInfo", false, nullptr};
LateBound g_open_process_token = {"advapi32.dll", "OpenProcessToken", false, nullptr};
LateBound g_get_token_information = {"advapi32.dll", "GetTokenInformation", false, nullptr};
LateBound g_lookup_privilege_value_w = {"advapi32.dll", "LookupPrivilegeValueW", false, nullptr};
LateBound g_adjust_token_privileges = {"advapi32.dll", "AdjustTokenPrivileges", false, nullptr};
LateBound g_lookup_account_sid_w = {"advapi32.dll", "LookupAccountSidW", false, nullptr};
// Windows Vista and later.
LateBound g_get_final_path_name_by_handle_w = {"kernel32.dll", "GetFinalPathNameByHandleW", false,
                                               nullptr};

// A SID's bytes, as many as its sub-authorities take (8 and 4 each), into the seam's form.
void CopySid(const void* from, Sid* to) {
  std::memset(to->bytes, 0, sizeof to->bytes);
  if (from == nullptr) return;
  const BYTE* bytes = static_cast<const BYTE*>(from);
  std::size_t length = 8 + 4 * static_cast<std::size_t>(bytes[1]);
  if (length > sizeof to->bytes) length = sizeof to->bytes;
  std::memcpy(to->bytes, bytes, length);
}

// The DACL's entries, walked as the ACL lays them out.
void CopyDacl(const ACL* dacl, SecurityRead* read) {
  read->null_dacl = dacl == nullptr;
  read->ace_count = 0;
  if (dacl == nullptr) return;
  read->ace_count = dacl->AceCount;
  const BYTE* at = reinterpret_cast<const BYTE*>(dacl) + sizeof(ACL);
  const BYTE* end = reinterpret_cast<const BYTE*>(dacl) + dacl->AclSize;
  for (unsigned i = 0; i < dacl->AceCount && i < kAceCapacity; ++i) {
    const auto* header = reinterpret_cast<const ACE_HEADER*>(at);
    if (at + sizeof(ACE_HEADER) > end || header->AceSize < sizeof(ACE_HEADER) ||
        at + header->AceSize > end) {
      read->ace_count = i;
      return;
    }
    Ace& ace = read->aces[i];
    ace.type = header->AceType;
    ace.flags = header->AceFlags;
    ace.mask = 0;
    ace.has_sid = false;
    std::memset(ace.sid.bytes, 0, sizeof ace.sid.bytes);
    if (header->AceSize >= sizeof(ACE_HEADER) + sizeof(ACCESS_MASK)) {
      ace.mask = reinterpret_cast<const ACCESS_ALLOWED_ACE*>(at)->Mask;
    }
    const bool sid_follows_mask =
        ace.type == ACCESS_ALLOWED_ACE_TYPE || ace.type == ACCESS_DENIED_ACE_TYPE ||
        ace.type == ACCESS_ALLOWED_CALLBACK_ACE_TYPE || ace.type == ACCESS_DENIED_CALLBACK_ACE_TYPE;
    const std::size_t sid_at = offsetof(ACCESS_ALLOWED_ACE, SidStart);
    if (sid_follows_mask && header->AceSize >= sid_at + 8 &&
        header->AceSize >= sid_at + 8 + 4 * static_cast<std::size_t>(at[sid_at + 1])) {
      ace.has_sid = true;
      CopySid(at + sid_at, &ace.sid);
    }
    at += header->AceSize;
  }
}

// What GetNamedSecurityInfoW or GetSecurityInfo gave, copied into the utility's own types, and
// the descriptor freed.
unsigned long KeepSecurity(DWORD result, PSID owner, PACL list, bool dacl,
                           PSECURITY_DESCRIPTOR descriptor, SecurityRead* read) {
  if (result != ERROR_SUCCESS) return result;
  read->has_owner = owner != nullptr;
  CopySid(owner, &read->owner);
  CopyDacl(list, read);
  if (!dacl) read->null_dacl = false;
  LocalFree(descriptor);
  return ERROR_SUCCESS;
}

}  // namespace

unsigned long ReadFileSecurityWide(const WideChar* path, bool dacl, SecurityRead* read) {
  const auto call = Find<GetNamedSecurityInfoWCall>(g_get_named_security_info_w);
  if (call == nullptr) return ERROR_CALL_NOT_IMPLEMENTED;
  PSID owner = nullptr;
  PACL list = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  const SECURITY_INFORMATION what =
      OWNER_SECURITY_INFORMATION | (dacl ? DACL_SECURITY_INFORMATION : 0);
  const DWORD result = call(Wide(path), SE_FILE_OBJECT, what, &owner, nullptr,
                            dacl ? &list : nullptr, nullptr, &descriptor);
  return KeepSecurity(result, owner, list, dacl, descriptor, read);
}

FileHandle OpenFolderToHold(const WideChar* path, unsigned long* error) {
  HANDLE folder = CreateFileW(Wide(path), READ_CONTROL | FILE_READ_ATTRIBUTES,
                              FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                              FILE_FLAG_BACKUP_SEMANTICS | SECURITY_SQOS_PRESENT |
                                  SECURITY_ANONYMOUS,
                              nullptr);
  if (folder == INVALID_HANDLE_VALUE) {
    *error = GetLastError();
    return nullptr;
  }
  return folder;  // closed by CloseFile
}

unsigned long ReadOpenFileSecurity(FileHandle file, bool dacl, SecurityRead* read) {
  const auto call = Find<GetSecurityInfoCall>(g_get_security_info);
  if (call == nullptr) return ERROR_CALL_NOT_IMPLEMENTED;
  PSID owner = nullptr;
  PACL list = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  const SECURITY_INFORMATION what =
      OWNER_SECURITY_INFORMATION | (dacl ? DACL_SECURITY_INFORMATION : 0);
  const DWORD result = call(file, SE_FILE_OBJECT, what, &owner, nullptr, dacl ? &list : nullptr,
                            nullptr, &descriptor);
  return KeepSecurity(result, owner, list, dacl, descriptor, read);
}

unsigned long HeldFolderFinalPath(FileHandle folder, WideChar* buffer, unsigned long capacity) {
  const auto call = Find<GetFinalPathNameByHandleWCall>(g_get_final_path_name_by_handle_w);
  if (call == nullptr || capacity == 0) return 0;
  const DWORD length = call(folder, Wide(buffer), capacity, FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
  // Too small a buffer gives the size it needs, its zero counted.
  return length < capacity ? length : 0;
}

MutexHandle CreateGuardedMutex(const char* name, const void* descriptor, bool* existed,
                               unsigned long* error) {
  SECURITY_ATTRIBUTES attributes = {sizeof attributes, const_cast<void*>(descriptor), FALSE};
  HANDLE mutex = CreateMutexA(&attributes, FALSE, name);
  const DWORD last = GetLastError();
  *existed = mutex != nullptr && last == ERROR_ALREADY_EXISTS;
  if (mutex == nullptr) *error = last;
  return mutex;  // closed by CloseMutex
}

MutexHandle OpenMutexToReadOwner(const char* name, unsigned long* error) {
  HANDLE mutex = OpenMutexA(READ_CONTROL, FALSE, name);
  if (mutex == nullptr) *error = GetLastError();
  return mutex;  // closed by CloseMutex
}

unsigned long ReadMutexOwner(MutexHandle mutex, bool* has_owner, Sid* owner) {
  const auto call = Find<GetSecurityInfoCall>(g_get_security_info);
  if (call == nullptr) return ERROR_CALL_NOT_IMPLEMENTED;
  PSID found = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  const DWORD result = call(mutex, SE_KERNEL_OBJECT, OWNER_SECURITY_INFORMATION, &found, nullptr,
                            nullptr, nullptr, &descriptor);
  if (result != ERROR_SUCCESS) return result;
  *has_owner = found != nullptr;
  CopySid(found, owner);
  LocalFree(descriptor);
  return ERROR_SUCCESS;
}

bool ReadRunAccounts(Sid* user, Sid* default_owner) {
  const auto open = Find<OpenProcessTokenCall>(g_open_process_token);
  const auto query = Find<GetTokenInformationCall>(g_get_token_information);
  if (open == nullptr || query == nullptr) return false;
  HANDLE token = nullptr;
  if (!open(GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
  // A TOKEN_USER or TOKEN_OWNER, and the SID it points to after it.
  union {
    TOKEN_USER user;
    TOKEN_OWNER owner;
    BYTE bytes[sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE];
  } buffer;
  DWORD size = 0;
  bool read = query(token, TokenUser, &buffer, sizeof buffer, &size) != 0;
  if (read) CopySid(buffer.user.User.Sid, user);
  read = read && query(token, TokenOwner, &buffer, sizeof buffer, &size) != 0;
  if (read) CopySid(buffer.owner.Owner, default_owner);
  CloseHandle(token);
  return read;
}

bool SetDebugPrivilege(bool enable, bool* was_enabled) {
  *was_enabled = false;
  const auto open = Find<OpenProcessTokenCall>(g_open_process_token);
  const auto lookup = Find<LookupPrivilegeValueWCall>(g_lookup_privilege_value_w);
  const auto adjust = Find<AdjustTokenPrivilegesCall>(g_adjust_token_privileges);
  if (open == nullptr || lookup == nullptr || adjust == nullptr) return false;
  TOKEN_PRIVILEGES wanted = {};
  wanted.PrivilegeCount = 1;
  wanted.Privileges[0].Attributes = enable ? SE_PRIVILEGE_ENABLED : 0;
  if (!lookup(nullptr, L"SeDebugPrivilege", &wanted.Privileges[0].Luid)) return false;
  HANDLE token = nullptr;
  if (!open(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &token)) return false;
  TOKEN_PRIVILEGES before = {};
  DWORD size = 0;
  const bool set = adjust(token, FALSE, &wanted, sizeof before, &before, &size) != 0 &&
                   GetLastError() != ERROR_NOT_ALL_ASSIGNED;
  *was_enabled = set && before.PrivilegeCount == 1 &&
                 (before.Privileges[0].Attributes & SE_PRIVILEGE_ENABLED) != 0;
  // Where nothing changed, the previous state holds no entry: it was as asked already.
  if (set && before.PrivilegeCount == 0) *was_enabled = enable;
  CloseHandle(token);
  return set;
}

bool LookupAccountWide(const Sid& sid, WideChar* domain, unsigned long domain_capacity,
                       WideChar* name, unsigned long name_capacity) {
  const auto call = Find<LookupAccountSidWCall>(g_lookup_account_sid_w);
  if (call == nullptr || domain_capacity == 0 || name_capacity == 0) return false;
  DWORD name_size = name_capacity;
  DWORD domain_size = domain_capacity;
  SID_NAME_USE use = SidTypeUnknown;
  return call(nullptr, const_cast<unsigned char*>(sid.bytes), Wide(name), &name_size, Wide(domain),
              &domain_size, &use) != 0;
}

// The upgrade's way.

namespace {

// Restart Manager's calls, from the system folder's rstrtmgr.dll only (a copy of that name beside
// the executable is never loaded), which is loaded when first asked for: imported, a system
// without it would refuse to start the executable.
using RmStartSessionCall = DWORD(WINAPI*)(DWORD*, DWORD, WCHAR*);
using RmRegisterResourcesCall = DWORD(WINAPI*)(DWORD, UINT, LPCWSTR*, UINT, RM_UNIQUE_PROCESS*,
                                               UINT, LPCWSTR*);
using RmGetListCall = DWORD(WINAPI*)(DWORD, UINT*, UINT*, RM_PROCESS_INFO*, DWORD*);
using RmEndSessionCall = DWORD(WINAPI*)(DWORD);

struct RestartManager {
  bool looked_up;
  RmStartSessionCall start;
  RmRegisterResourcesCall register_resources;
  RmGetListCall get_list;
  RmEndSessionCall end;
};
RestartManager g_restart_manager = {false, nullptr, nullptr, nullptr, nullptr};

template <typename Function>
Function Address(HMODULE module, const char* name) {
  return reinterpret_cast<Function>(reinterpret_cast<void (*)()>(GetProcAddress(module, name)));
}

const RestartManager& LoadRestartManager() {
  RestartManager& manager = g_restart_manager;
  if (manager.looked_up) return manager;
  manager.looked_up = true;
  WCHAR path[MAX_PATH];
  constexpr WCHAR kName[] = L"\\rstrtmgr.dll";
  const UINT length = GetSystemDirectoryW(path, MAX_PATH);
  if (length == 0 || length + sizeof kName / sizeof *kName > MAX_PATH) return manager;
  std::memcpy(path + length, kName, sizeof kName);
  const HMODULE module = LoadLibraryW(path);  // kept for the run
  if (module == nullptr) return manager;
  manager.start = Address<RmStartSessionCall>(module, "RmStartSession");
  manager.register_resources = Address<RmRegisterResourcesCall>(module, "RmRegisterResources");
  manager.get_list = Address<RmGetListCall>(module, "RmGetList");
  manager.end = Address<RmEndSessionCall>(module, "RmEndSession");
  return manager;
}

}  // namespace

unsigned DriveType(const WideChar* root) { return GetDriveTypeW(Wide(root)); }

FindHandle FindFirstEntryWide(const WideChar* pattern, FolderEntry* entry) {
  WIN32_FIND_DATAW data;
  HANDLE find = FindFirstFileW(Wide(pattern), &data);
  if (find == INVALID_HANDLE_VALUE) return nullptr;
  static_assert(sizeof entry->name == sizeof data.cFileName, "a file name");
  std::memcpy(entry->name, data.cFileName, sizeof entry->name);
  entry->attributes = data.dwFileAttributes;
  return find;  // closed by CloseFind
}

bool FindNextEntryWide(FindHandle find, FolderEntry* entry) {
  WIN32_FIND_DATAW data;
  if (!FindNextFileW(find, &data)) return false;
  std::memcpy(entry->name, data.cFileName, sizeof entry->name);
  entry->attributes = data.dwFileAttributes;
  return true;
}

void CloseFind(FindHandle find) { FindClose(find); }

FileHandle OpenFolderToWalk(const WideChar* path, unsigned long* error) {
  HANDLE folder = CreateFileW(Wide(path), FILE_LIST_DIRECTORY | FILE_TRAVERSE | SYNCHRONIZE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_EXISTING,
                              FILE_FLAG_BACKUP_SEMANTICS | SECURITY_SQOS_PRESENT |
                                  SECURITY_ANONYMOUS,
                              nullptr);
  if (folder == INVALID_HANDLE_VALUE) {
    *error = GetLastError();
    return nullptr;
  }
  return folder;  // closed by CloseFile
}

namespace {

// NtCreateFile's arguments as ntdll takes them, declared here (winternl.h's are the same shape).
struct NtUnicodeString {
  USHORT length;  // in bytes, without a terminating zero
  USHORT maximum_length;
  WCHAR* buffer;
};
struct NtObjectAttributes {
  ULONG length;
  HANDLE root_directory;
  NtUnicodeString* object_name;
  ULONG attributes;
  void* security_descriptor;
  SECURITY_QUALITY_OF_SERVICE* security_quality_of_service;
};
struct NtIoStatusBlock {
  union {
    LONG status;
    void* pointer;
  };
  ULONG_PTR information;
};
using NtCreateFileCall = LONG(NTAPI*)(HANDLE*, ACCESS_MASK, NtObjectAttributes*, NtIoStatusBlock*,
                                      LARGE_INTEGER*, ULONG, ULONG, ULONG, ULONG, void*, ULONG);
using RtlNtStatusToDosErrorCall = ULONG(NTAPI*)(LONG);
LateBound g_nt_create_file = {"ntdll.dll", "NtCreateFile", false, nullptr};
// GetFileInformationByHandleEx (Windows Vista and later) for FileAttributeTagInfo: the attributes
// alone, where GetFileInformationByHandle would read the volume's too (slowly, on Wine).
using GetFileInformationByHandleExCall = BOOL(WINAPI*)(HANDLE, int, void*, DWORD);
LateBound g_get_file_information_by_handle_ex = {"kernel32.dll", "GetFileInformationByHandleEx",
                                                  false, nullptr};
constexpr int kFileAttributeTagInfo = 9;  // FileAttributeTagInfo
LateBound g_rtl_nt_status_to_dos_error = {"ntdll.dll", "RtlNtStatusToDosError", false, nullptr};

constexpr ULONG kObjectCaseInsensitive = 0x40;            // OBJ_CASE_INSENSITIVE
constexpr LONG kStatusOplockBreakInProgress = 0x00000108;  // STATUS_OPLOCK_BREAK_IN_PROGRESS
constexpr ULONG kFileOpenForBackupIntent = 0x00004000;    // FILE_OPEN_FOR_BACKUP_INTENT

// NtCreateFile(name relative to folder); *status is its status where it was called.
HANDLE CreateInFolder(FileHandle folder, const WideChar* name, ACCESS_MASK access, ULONG share,
                      ULONG options, unsigned long* error, LONG* status) {
  const auto create = Find<NtCreateFileCall>(g_nt_create_file);
  const auto to_dos = Find<RtlNtStatusToDosErrorCall>(g_rtl_nt_status_to_dos_error);
  if (create == nullptr || to_dos == nullptr) {
    *error = ERROR_CALL_NOT_IMPLEMENTED;
    return nullptr;
  }
  const std::size_t length = std::wcslen(Wide(name));
  if (length * sizeof(WCHAR) > 0xFFFE) {
    *error = ERROR_FILENAME_EXCED_RANGE;
    return nullptr;
  }
  // An empty name opens again the file the root handle holds.
  NtUnicodeString object_name = {static_cast<USHORT>(length * sizeof(WCHAR)),
                                 static_cast<USHORT>(length * sizeof(WCHAR)),
                                 length == 0 ? nullptr : const_cast<WCHAR*>(Wide(name))};
  SECURITY_QUALITY_OF_SERVICE quality = {};
  quality.Length = sizeof quality;
  quality.ImpersonationLevel = SecurityAnonymous;
  quality.ContextTrackingMode = SECURITY_STATIC_TRACKING;
  quality.EffectiveOnly = FALSE;
  NtObjectAttributes attributes = {sizeof attributes, folder, &object_name, kObjectCaseInsensitive,
                                   nullptr, &quality};
  NtIoStatusBlock io = {};
  HANDLE file = nullptr;
  *status = create(&file, access, &attributes, &io, nullptr, FILE_ATTRIBUTE_NORMAL,
                   share, FILE_OPEN, options | FILE_OPEN_REPARSE_POINT | FILE_SYNCHRONOUS_IO_NONALERT |
                       FILE_COMPLETE_IF_OPLOCKED,
                   nullptr, 0);
  if (*status < 0) {  // NT_ERROR or NT_WARNING: no handle
    *error = to_dos(*status);
    return nullptr;
  }
  return file;
}

}  // namespace

FileHandle OpenFolderInFolder(FileHandle folder, const WideChar* name, unsigned long* error) {
  LONG status = 0;
  return CreateInFolder(folder, name, FILE_LIST_DIRECTORY | FILE_TRAVERSE | SYNCHRONIZE,
                        FILE_SHARE_READ | FILE_SHARE_WRITE,
                        FILE_DIRECTORY_FILE | kFileOpenForBackupIntent, error, &status);
}

FileHandle OpenFileInFolderToLook(FileHandle folder, const WideChar* name, unsigned long* error) {
  LONG status = 0;
  return CreateInFolder(folder, name, FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, FILE_NON_DIRECTORY_FILE,
                        error, &status);
}

bool ReadOpenFileAttributes(FileHandle file, unsigned long* attributes) {
  const auto call = Find<GetFileInformationByHandleExCall>(g_get_file_information_by_handle_ex);
  if (call == nullptr) return false;
  struct {
    DWORD file_attributes;
    DWORD reparse_tag;
  } information = {};  // FILE_ATTRIBUTE_TAG_INFO
  if (!call(file, kFileAttributeTagInfo, &information, sizeof information)) return false;
  *attributes = information.file_attributes;
  return true;
}

unsigned long OpenFileFinalPath(FileHandle file, WideChar* buffer, unsigned long capacity) {
  const auto call = Find<GetFinalPathNameByHandleWCall>(g_get_final_path_name_by_handle_w);
  if (call == nullptr || capacity == 0) return 0;
  const DWORD length = call(file, Wide(buffer), capacity, FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
  // Too small a buffer gives the size it needs, its zero counted.
  return length < capacity ? length : 0;
}

FileHandle ReopenFileToProbe(FileHandle looked, unsigned long* error, bool* oplock_breaking) {
  LONG status = 0;
  HANDLE file = CreateInFolder(looked, u"", FILE_GENERIC_WRITE,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                               FILE_NON_DIRECTORY_FILE, error,
                               &status);
  *oplock_breaking = file != nullptr && status == kStatusOplockBreakInProgress;
  return file;  // closed by CloseFile
}

unsigned long QueryRegistryValueWide(RegistryKey key, const char* name, unsigned long* type,
                                     void* data, unsigned long* size) {
  WCHAR wide_name[kRegistryNameCapacity];
  if (!WidenAsciiName(name, wide_name)) return ERROR_INVALID_PARAMETER;
  DWORD value_type = 0;
  DWORD value_size = *size;
  const LONG result = RegQueryValueExW(static_cast<HKEY>(key), wide_name, nullptr, &value_type,
                                       static_cast<BYTE*>(data), &value_size);
  *type = value_type;
  *size = value_size;
  return static_cast<unsigned long>(result);
}

unsigned long ChangeNothingInServiceConfig(ServiceHandle service) {
  if (ChangeServiceConfigW(static_cast<SC_HANDLE>(service), SERVICE_NO_CHANGE, SERVICE_NO_CHANGE,
                           SERVICE_NO_CHANGE, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                           nullptr)) {
    return 0;
  }
  return GetLastError();
}

unsigned long StartRestartSession(unsigned long* session) {
  const RestartManager& manager = LoadRestartManager();
  if (manager.start == nullptr) return ERROR_CALL_NOT_IMPLEMENTED;
  WCHAR key[CCH_RM_SESSION_KEY + 1] = {};
  DWORD handle = 0;
  const DWORD result = manager.start(&handle, 0, key);
  *session = handle;
  return result;
}

unsigned long RegisterRestartFiles(unsigned long session, const WideChar* const* paths,
                                   unsigned count) {
  const RestartManager& manager = LoadRestartManager();
  if (manager.register_resources == nullptr) return ERROR_CALL_NOT_IMPLEMENTED;
  return manager.register_resources(session, count,
                                    const_cast<LPCWSTR*>(reinterpret_cast<const LPCWSTR*>(paths)),
                                    0, nullptr, 0, nullptr);
}

unsigned long ListRestartHolders(unsigned long session, RestartHolder* holders, unsigned capacity,
                                 unsigned* count, unsigned* needed) {
  *count = 0;
  *needed = 0;
  const RestartManager& manager = LoadRestartManager();
  if (manager.get_list == nullptr) return ERROR_CALL_NOT_IMPLEMENTED;
  static RM_PROCESS_INFO listed[kRestartHolderCapacity];  // one run, one thread
  UINT listed_count = 0;
  UINT given = capacity < kRestartHolderCapacity ? capacity : kRestartHolderCapacity;
  DWORD reasons = 0;
  const DWORD result = manager.get_list(session, &listed_count, &given, listed, &reasons);
  *needed = listed_count;
  if (result != ERROR_SUCCESS) return result;
  for (UINT i = 0; i < given; ++i) {
    RestartHolder& holder = holders[i];
    holder.process_id = listed[i].Process.dwProcessId;
    holder.started =
        (static_cast<std::uint64_t>(listed[i].Process.ProcessStartTime.dwHighDateTime) << 32) |
        listed[i].Process.ProcessStartTime.dwLowDateTime;
    holder.session = listed[i].TSSessionId;
    holder.type = static_cast<unsigned long>(listed[i].ApplicationType);
    std::memcpy(holder.program_name, listed[i].strAppName, sizeof holder.program_name);
    std::memcpy(holder.service, listed[i].strServiceShortName, sizeof holder.service);
    holder.program_name[kRestartProgramNameCapacity - 1] = u'\0';
    holder.service[kRestartServiceNameCapacity - 1] = u'\0';
  }
  *count = given;
  return 0;
}

void EndRestartSession(unsigned long session) {
  const RestartManager& manager = LoadRestartManager();
  if (manager.end != nullptr) manager.end(session);
}

namespace {

// NtQueryMutant's answer for MutantBasicInformation (0), as ntdll lays it out.
struct MutantBasicInformation {
  LONG current_count;  // 1: free; 0 or below: owned (recursively, below 0)
  BOOLEAN owned_by_caller;
  BOOLEAN abandoned_state;
};
using NtQueryMutantCall = LONG(NTAPI*)(HANDLE, int, void*, ULONG, ULONG*);
using GetLongPathNameWCall = DWORD(WINAPI*)(LPCWSTR, LPWSTR, DWORD);
using QueryDosDeviceWCall = DWORD(WINAPI*)(LPCWSTR, LPWSTR, DWORD);
using CompareStringOrdinalCall = int(WINAPI*)(LPCWCH, int, LPCWCH, int, BOOL);

LateBound g_nt_query_mutant = {"ntdll.dll", "NtQueryMutant", false, nullptr};
LateBound g_get_long_path_name_w = {"kernel32.dll", "GetLongPathNameW", false, nullptr};
LateBound g_query_dos_device_w = {"kernel32.dll", "QueryDosDeviceW", false, nullptr};
LateBound g_compare_string_ordinal = {"kernel32.dll", "CompareStringOrdinal", false, nullptr};

}  // namespace

static_assert(kErrorPathNotFound == ERROR_PATH_NOT_FOUND, "ERROR_PATH_NOT_FOUND");
static_assert(kCompareEqual == CSTR_EQUAL, "CSTR_EQUAL");

MutexHandle OpenMutexToLook(const char* name, unsigned long* error) {
  HANDLE mutex = OpenMutexA(READ_CONTROL | SYNCHRONIZE | MUTANT_QUERY_STATE, FALSE, name);
  if (mutex == nullptr) *error = GetLastError();
  return mutex;  // closed by CloseMutex
}

unsigned long QueryMutexHeld(MutexHandle mutex, bool* held) {
  const auto query = Find<NtQueryMutantCall>(g_nt_query_mutant);
  const auto to_error = Find<RtlNtStatusToDosErrorCall>(g_rtl_nt_status_to_dos_error);
  if (query == nullptr || to_error == nullptr) return ERROR_CALL_NOT_IMPLEMENTED;
  MutantBasicInformation information = {};
  ULONG size = 0;
  const LONG status = query(mutex, 0, &information, sizeof information, &size);
  if (status < 0) return to_error(status);
  *held = information.current_count < 1;
  return ERROR_SUCCESS;
}

unsigned long LongPathWide(const WideChar* path, WideChar* buffer, unsigned long capacity,
                           unsigned long* error) {
  const auto call = Find<GetLongPathNameWCall>(g_get_long_path_name_w);
  if (call == nullptr) {
    *error = ERROR_CALL_NOT_IMPLEMENTED;
    return 0;
  }
  const DWORD length = call(Wide(path), Wide(buffer), capacity);
  if (length == 0) {
    *error = GetLastError();
    return 0;
  }
  // Too small a buffer gives the size it needs, its zero counted.
  if (length >= capacity) {
    *error = ERROR_INSUFFICIENT_BUFFER;
    return 0;
  }
  return length;
}

unsigned long DriveTargetWide(WideChar letter, WideChar* buffer, unsigned long capacity) {
  const auto call = Find<QueryDosDeviceWCall>(g_query_dos_device_w);
  if (call == nullptr || capacity == 0) return 0;
  const WCHAR drive[] = {static_cast<WCHAR>(letter), L':', L'\0'};
  // A list of strings, each zero-terminated, then one more zero: the first is kept.
  const DWORD stored = call(drive, Wide(buffer), capacity);
  if (stored == 0) return 0;
  buffer[capacity - 1] = u'\0';
  unsigned long length = 0;
  while (buffer[length] != u'\0') ++length;
  return length + 1 < capacity ? length : 0;
}

int CompareIgnoringCase(const WideChar* a, int a_length, const WideChar* b, int b_length) {
  const auto call = Find<CompareStringOrdinalCall>(g_compare_string_ordinal);
  if (call == nullptr) return 0;
  return call(Wide(a), a_length, Wide(b), b_length, TRUE);
}

FileHandle OpenFileToReadRights(const WideChar* path, unsigned long* error) {
  HANDLE file = CreateFileW(Wide(path), READ_CONTROL,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, SECURITY_SQOS_PRESENT | SECURITY_ANONYMOUS, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    *error = GetLastError();
    return nullptr;
  }
  return file;  // closed by CloseFile
}

}  // namespace platform
