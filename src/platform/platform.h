// The operating-system operations kivstop uses, one function each, in its own small types.
//
// platform_win32.cc forwards every call to the Win32 API of the same purpose and decides
// nothing; the tests link a simulated platform instead. Nothing above this header includes
// <windows.h>.
#ifndef KIVSTOP_PLATFORM_PLATFORM_H_
#define KIVSTOP_PLATFORM_PLATFORM_H_

#include <cstdint>

namespace platform {

using WindowHandle = void*;
using ServiceHandle = void*;  // a service manager or a service; null when refused
using FileHandle = void*;     // null when the file could not be opened
using WideChar = char16_t;    // a UTF-16 code unit, as the platform's wide calls take them
using MutexHandle = void*;    // null when the mutex could not be created or opened

// The values below are the platform's own; they cross the seam unchanged.
constexpr unsigned kMessageClose = 0x0010;     // WM_CLOSE
constexpr unsigned kMessageCommand = 0x0111;   // WM_COMMAND
constexpr unsigned kSendAbortIfHung = 0x0002;  // SMTO_ABORTIFHUNG
constexpr unsigned kCommandCancel = 2;         // IDCANCEL
constexpr unsigned kCommandNo = 7;             // IDNO

constexpr unsigned long kPlatformFamilyNt = 2;  // VER_PLATFORM_WIN32_NT

constexpr unsigned long kManagerAllAccess = 0xF003F;  // SC_MANAGER_ALL_ACCESS
constexpr unsigned long kServiceAllAccess = 0xF01FF;  // SERVICE_ALL_ACCESS
constexpr unsigned long kServiceStopped = 1;          // SERVICE_STOPPED
constexpr unsigned long kServiceStopPending = 3;      // SERVICE_STOP_PENDING
constexpr unsigned long kServiceRunning = 4;          // SERVICE_RUNNING
constexpr unsigned long kControlStop = 1;             // SERVICE_CONTROL_STOP
constexpr unsigned long kServiceActive = 1;           // SERVICE_ACTIVE, any state but stopped
constexpr unsigned kServiceNameCapacity = 257;        // the longest service name, 256, and its zero

constexpr unsigned long kErrorAccessDenied = 5;                 // ERROR_ACCESS_DENIED
constexpr unsigned long kErrorDependentServicesRunning = 1051;  // ERROR_DEPENDENT_SERVICES_RUNNING
constexpr unsigned long kErrorServiceDoesNotExist = 1060;       // ERROR_SERVICE_DOES_NOT_EXIST
constexpr unsigned long kErrorServiceCannotAcceptControl =
    1061;                                               // ERROR_SERVICE_CANNOT_ACCEPT_CTRL
constexpr unsigned long kErrorServiceNotActive = 1062;  // ERROR_SERVICE_NOT_ACTIVE

constexpr unsigned kMaxPath = 260;  // MAX_PATH, terminating zero included

constexpr unsigned long kErrorTimeout = 1460;                 // ERROR_TIMEOUT
constexpr unsigned long kErrorFileNotFound = 2;               // ERROR_FILE_NOT_FOUND
constexpr unsigned long kWaitObject0 = 0;                     // WAIT_OBJECT_0
constexpr unsigned long kWaitAbandoned = 0x80;                // WAIT_ABANDONED
constexpr unsigned long kWaitTimeout = 0x102;                 // WAIT_TIMEOUT
constexpr unsigned long kWaitFailed = 0xFFFFFFFF;             // WAIT_FAILED
constexpr unsigned long kInvalidFileAttributes = 0xFFFFFFFF;  // INVALID_FILE_ATTRIBUTES
constexpr unsigned long kFileAttributeDirectory = 0x10;       // FILE_ATTRIBUTE_DIRECTORY

// SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32): a library the process or a system call
// loads by bare name from then on comes from the system folder alone, never from the executable's
// folder or the current one. Looked up when called (Windows 8, or Windows 7 and Vista with
// KB2533623); false where it is missing or failed.
bool SearchLibrariesInSystemFolderOnly();

// Standard error as the C runtime opens it, in text mode, so each line feed reaches the handle
// as a carriage return and a line feed. Every call's bytes reach the handle before it returns,
// whether standard error is a console, a file or a pipe.
void WriteToStandardError(const char* text);

// GetStdHandle(STD_ERROR_HANDLE), GetConsoleMode and GetConsoleScreenBufferInfo: the width in
// columns of the console window standard error writes to, as it is now; 0 when it is not a
// console.
unsigned StandardErrorConsoleWidth();

// WriteConsoleW to standard error's handle: length UTF-16 units, shown as the console shows
// them. False when not all of them were written (standard error is not a console).
bool WriteConsoleText(const WideChar* text, unsigned long length);

// SetConsoleCtrlHandler: handler is called, on a thread the system starts for it, on Ctrl+C,
// Ctrl+Break and the console's closing (control: the CTRL_*_EVENT), then the process ends as it
// would have without it. False when it could not be set.
using ConsoleControlHandler = void (*)(unsigned long control);
bool AddConsoleControlHandler(ConsoleControlHandler handler);

// GetConsoleWindow: the window of the console this process is attached to, whether or not
// standard error goes there; null when it has none, or the call is missing (before Windows 2000:
// looked up when first called, like the late calls below).
WindowHandle ConsoleWindow();

// EnumWindows: calls proc once per top-level window present when the call starts.
using WindowEnumProc = bool (*)(WindowHandle window, std::intptr_t context);
void EnumerateTopLevelWindows(WindowEnumProc proc, std::intptr_t context);

// GetWindowTextA: at most capacity - 1 characters, always zero-terminated.
int ReadWindowTitle(WindowHandle window, char* buffer, int capacity);

// GetWindowTextW: the title as the window shows it, at most capacity - 1 UTF-16 units; 0 when it
// could not be read.
int ReadWindowTitleWide(WindowHandle window, WideChar* buffer, int capacity);

// SendMessageTimeoutA: true if the window processed the message within the bound; otherwise
// *error is GetLastError's value (kErrorTimeout, kErrorAccessDenied for a window of a higher
// integrity level, ...).
bool SendMessageBounded(WindowHandle window, unsigned message, std::uintptr_t wparam,
                        std::intptr_t lparam, unsigned flags, unsigned timeout_ms,
                        unsigned long* error);

bool WindowExists(WindowHandle window);  // IsWindow

void SleepMilliseconds(unsigned ms);  // Sleep

// GetVersionExA with the record's size field set to 148; false if the query failed.
bool QueryPlatformFamily(unsigned long* platform_id);
// GetVersionExA, as above: the major version (5: Windows 2000, XP and Server 2003; 6: Windows
// Vista and Server 2008, and every later Windows for a program whose manifest names none of them);
// false if the query failed.
bool QueryMajorVersion(unsigned long* major_version);

ServiceHandle OpenServiceManager(unsigned long access);  // OpenSCManagerA(local, default)
// OpenServiceA; when it fails, *error is GetLastError's.
ServiceHandle OpenNamedService(ServiceHandle manager, const char* name, unsigned long access,
                               unsigned long* error);
bool QueryServiceState(ServiceHandle service, unsigned long* current_state);  // QueryServiceStatus
// ControlService; when it fails, *error is GetLastError's.
bool SendServiceControl(ServiceHandle service, unsigned long control, unsigned long* error);
// EnumDependentServicesA(service, states) into a buffer of kDependentsBufferBytes: the services
// that depend on this one, directly or not, in the reverse of their start order. Copies the key
// names of the first `capacity` of them into names (each cut to fit) and returns how many the
// call listed; -1 when the call failed (a buffer too small for them all among other reasons).
constexpr unsigned long kDependentsBufferBytes = 16384;
long ListDependentServices(ServiceHandle service, unsigned long states,
                           char (*names)[kServiceNameCapacity], unsigned long capacity);
void ReleaseServiceHandle(ServiceHandle handle);  // CloseServiceHandle

// FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, no source, error,
// the default language): the system's text for an error, as it gives it (a line end and all).
// Returns the number of characters stored, always zero-terminated; 0 when there is no text.
unsigned long DescribeSystemError(unsigned long error, char* buffer, unsigned long capacity);

// GetModuleFileNameW for the running executable. Returns the number of UTF-16 units copied: 0 on
// failure, capacity when the path was cut to fit, zero-terminated even then (Windows XP leaves a
// cut path unterminated; the forward ends it). The wide form spells every path: where the ANSI
// code page lacks one of the path's characters, the 8-bit form has a '?' in its place (or a
// look-alike, where the system's own conversion knows one), and names no file.
unsigned long GetExecutablePathWide(WideChar* buffer, unsigned long capacity);

// Text between UTF-16 and 8-bit code pages: wide text for where only 8-bit text goes (redirected
// standard error, in the output code page), 8-bit text from outside (titles, service names, the
// system's error texts, an earlier script's bytes: in the ANSI code page, CP_ACP) for where wide
// text goes. The Win32 calls fail outright when the result does not fit (0,
// ERROR_INSUFFICIENT_BUFFER, nothing usable stored), so the forwards cut the text first; each
// returns what it stored, zero-terminated (capacity 0: nothing, 0).
constexpr unsigned long kAnsiCodePage = 0;  // CP_ACP
//
// GetConsoleOutputCP: the code page the console this process is attached to shows 8-bit text in
// (whether or not standard error goes there), which is also what PowerShell and cmd's own tools
// read a program's redirected output in; 0 when the process has no console.
unsigned long ConsoleOutputCodePage();
// GetOEMCP: the code page a console starts with, the 8-bit text of the system's console tools.
unsigned long OemCodePage();
//
// WideCharToMultiByte(code_page, WC_NO_BEST_FIT_CHARS, one character of text, .., default
// character "?", no used-default flag), character by character: length UTF-16 units into at most
// capacity - 1 bytes, cut after the last character that fits whole (a surrogate pair is one
// character; a double-byte code page's character is never split). A character the code page
// lacks becomes a '?' for each of its units (a surrogate pair "??", as Wine gives it), a lone
// surrogate a '?': without the flag a look-alike would stand in (a fullwidth quote for '"', an 'A'
// for an 'A' with a macron). A character the call refuses ends the text there. Where the code
// page is UTF-8 (CP_UTF8, or the ANSI code page under the "Use Unicode UTF-8" setting), the call
// refuses the flag and the default character (ERROR_INVALID_FLAGS, ERROR_INVALID_PARAMETER); the
// forward passes neither there, where every character has its exact bytes and a lone surrogate
// becomes U+FFFD's; so for UTF-7. The other code pages that refuse the flag (the ISO-2022 and
// ISCII ones, the symbol page) are given the default character without it.
unsigned long NarrowToCodePage(unsigned long code_page, const WideChar* text, unsigned long length,
                               char* buffer, unsigned long capacity);
// MultiByteToWideChar(CP_ACP, 0, text, .., buffer, capacity - 1): length bytes into at most
// capacity - 1 UTF-16 units. No byte gives more than one unit, so the text is cut to its first
// capacity - 1 bytes, less the start of a character they would split (a double-byte code page's
// lead byte, the start of a UTF-8 sequence). A byte the code page leaves undefined becomes what its
// table gives (Windows-1252: the control character of the same value); a sequence a multi-byte code
// page cannot read, U+FFFD (Windows XP drops it). 0 also when the call failed.
unsigned long WidenFromCodePage(const char* text, unsigned long length, WideChar* buffer,
                                unsigned long capacity);

// The Application event log, through a source of kivstop's own.
using EventSourceHandle = void*;                        // null when refused
constexpr unsigned short kEventWarning = 0x0002;        // EVENTLOG_WARNING_TYPE
constexpr unsigned short kEventInformation = 0x0004;    // EVENTLOG_INFORMATION_TYPE
EventSourceHandle OpenEventSource(const char* source);  // RegisterEventSourceA(local, source)
// ReportEventW is given the event type, no category, the event ID, the user's SID (null: none),
// the strings (the message's inserts) in UTF-16, each zero-terminated, and no data. The event log
// keeps its strings in UTF-16, and takes these as they are.
bool ReportEventStringsWide(EventSourceHandle source, unsigned short type, unsigned long event_id,
                            const struct Sid* user, const WideChar* const* strings,
                            unsigned short count);
void CloseEventSource(EventSourceHandle source);  // DeregisterEventSource

// Keys under HKEY_LOCAL_MACHINE and their values: where the event log finds a source's messages.
using RegistryKey = void*;                           // null when the key could not be opened
constexpr unsigned long kRegistryString = 1;         // REG_SZ
constexpr unsigned long kRegistryDword = 4;          // REG_DWORD
RegistryKey OpenMachineKeyToRead(const char* path);  // RegOpenKeyExA(.., KEY_QUERY_VALUE)
// RegCreateKeyExA(.., path, 0, no class, REG_OPTION_NON_VOLATILE, KEY_QUERY_VALUE | KEY_SET_VALUE,
// no security attributes, &key, no disposition)
RegistryKey CreateMachineKeyToWrite(const char* path);
// RegQueryValueExW and RegSetValueExW for a value whose name is ASCII, at most
// kRegistryNameCapacity - 1 characters (widened unit by unit; a longer name fails). The data is as
// the W calls take it: a string (kRegistryString) in UTF-16 units, its size in bytes counting its
// terminating zero unit. The registry keeps strings in UTF-16, so these read and write them as
// they are. A string read may lack its terminating zero if it was written without one; false when
// the value is missing or larger than *size (*size is then unusable), or the name too long.
constexpr unsigned kRegistryNameCapacity = 256;
bool ReadRegistryValueWide(RegistryKey key, const char* name, unsigned long* type, void* data,
                           unsigned long* size);
bool WriteRegistryValueWide(RegistryKey key, const char* name, unsigned long type, const void* data,
                            unsigned long size);
void CloseRegistryKey(RegistryKey key);  // RegCloseKey

// GetUserNameW: the account the run is under, in UTF-16 units; capacity counts units, the
// terminating zero among them. False when it could not be read or did not fit.
bool GetAccountNameWide(WideChar* buffer, unsigned long capacity);

// Files are named by paths in UTF-16, zero-terminated. A path holding a character the ANSI code
// page lacks can be reached only in this form: its 8-bit form holds a '?' (or a look-alike) in
// that character's place, and a '?' in a path is an invalid name (ERROR_INVALID_NAME).
//
// DeleteFileW; a file that is not there (ERROR_FILE_NOT_FOUND) is told from one that stays.
enum class RemoveResult { kRemoved, kAbsent, kFailed };
RemoveResult RemoveFileWide(const WideChar* path);

// CreateFileW(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, no
// security attributes, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL | SECURITY_SQOS_PRESENT |
// SECURITY_ANONYMOUS, no template). The path lies in a folder others may write to: should it lead
// to a pipe or a share, its server may not act with the run's credentials.
FileHandle OpenFileForUpdateWide(const WideChar* path);
// SetFilePointer(file, distance, no high part, FILE_END): the position distance bytes from the
// file's end (0: the end, -1: its last byte); false when it failed (before the file's start:
// ERROR_NEGATIVE_SEEK).
bool SeekFromFileEnd(FileHandle file, long distance);
// WriteFile, no overlapped structure. It may succeed having stored fewer bytes than asked:
// *written says how many.
bool WriteFileBytes(FileHandle file, const char* bytes, unsigned long length,
                    unsigned long* written);
void CloseFile(FileHandle file);  // CloseHandle

// GetFileAttributesW: the file's attributes, kInvalidFileAttributes when there is nothing usable
// at that path.
unsigned long ReadFileAttributesWide(const WideChar* path);

// CreateFileW(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, no
// security attributes, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | SECURITY_SQOS_PRESENT |
// SECURITY_ANONYMOUS, no template): reading holds up no other opener, nor the file's deletion, and
// a pipe's or a share's server at the path may not act with the run's credentials. Closed with CloseFile.
FileHandle OpenFileForReadingWide(const WideChar* path);
// ReadFile, no overlapped structure. It may give fewer bytes than asked though more are left; at
// the end it succeeds and gives none.
bool ReadFileBytes(FileHandle file, char* buffer, unsigned long capacity, unsigned long* read);

// CreateMutexA(no security attributes, not owned, name): creates the named mutex or opens the one
// that exists. When it fails, error is what GetLastError gave.
MutexHandle CreateNamedMutex(const char* name, unsigned long* error);
// OpenMutexA(SYNCHRONIZE | MUTEX_MODIFY_STATE, not inherited, name): the named mutex that exists,
// opened only to wait on it and release it. When it fails, error is what GetLastError gave
// (kErrorFileNotFound: there is none of that name; kErrorInvalidHandle, 6: an object of another
// kind bears it).
MutexHandle OpenNamedMutex(const char* name, unsigned long* error);
// WaitForSingleObject: kWaitObject0 or kWaitAbandoned when the caller now owns the mutex,
// kWaitTimeout when another owner kept it for the whole timeout, kWaitFailed when the wait itself
// failed (the caller does not own it).
unsigned long WaitForMutex(MutexHandle mutex, unsigned long timeout_ms);
bool ReleaseMutexOwnership(MutexHandle mutex);  // ReleaseMutex
void CloseMutex(MutexHandle mutex);             // CloseHandle

// Processes: the gateway's programs, watched until they end. Functions the oldest systems lack
// (QueryFullProcessImageNameW before Windows Vista; GetProcessWindowStation and
// GetSystemWindowsDirectoryW outside the NT family) are looked up when first called, and the
// forward fails where they are missing.
using ProcessHandle = void*;  // null when the process could not be opened
constexpr unsigned long kProcessSynchronize = 0x00100000;   // SYNCHRONIZE
constexpr unsigned long kProcessQueryLimited = 0x1000;      // PROCESS_QUERY_LIMITED_INFORMATION
constexpr unsigned long kProcessQueryInformation = 0x0400;  // PROCESS_QUERY_INFORMATION
constexpr unsigned long kErrorInvalidParameter = 87;        // ERROR_INVALID_PARAMETER
constexpr unsigned long kServiceOwnProcess = 0x10;          // SERVICE_WIN32_OWN_PROCESS
constexpr unsigned long kServiceShareProcess = 0x20;        // SERVICE_WIN32_SHARE_PROCESS

unsigned long CurrentProcessId();  // GetCurrentProcessId
// GetWindowThreadProcessId: the id of the process that made the window; 0 when the window is gone.
unsigned long WindowProcessId(WindowHandle window);
WindowHandle ShellWindow();  // GetShellWindow: the desktop shell's window; null when none runs
// OpenProcess(access, not inherited, id); when it fails, *error is GetLastError's
// (kErrorAccessDenied: a process the caller may not open that way, such as one of a higher
// integrity level for an unelevated caller, or PROCESS_QUERY_LIMITED_INFORMATION before Windows
// Vista; kErrorInvalidParameter: no process of that id runs). A handle keeps its process's id from
// being given to another process until it is closed.
ProcessHandle OpenProcessById(unsigned long id, unsigned long access, unsigned long* error);
// WaitForSingleObject on a process opened with kProcessSynchronize: kWaitObject0 once it has
// ended, kWaitTimeout while it runs after timeout_ms, kWaitFailed when the wait failed.
unsigned long WaitForProcessEnd(ProcessHandle process, unsigned long timeout_ms);
// QueryFullProcessImageNameW(process, 0, buffer, &size): the full path of the process's program,
// in UTF-16 units, zero-terminated; 0 when it could not be read (the call is missing, the process
// was not opened with a query right, the path does not fit).
unsigned long ProcessProgramPath(ProcessHandle process, WideChar* buffer, unsigned long capacity);
void CloseProcess(ProcessHandle process);  // CloseHandle
// GetProcessTimes: when the process started (its creation time), in 100-nanosecond units since
// 1601 as a FILETIME counts them; false when it could not be read (the handle has no query right:
// PROCESS_QUERY_LIMITED_INFORMATION, or PROCESS_QUERY_INFORMATION before Windows Vista). A
// process's id may be given to another once it has ended: the one that holds it then started
// later.
bool ProcessStartTime(ProcessHandle process, std::uint64_t* started);
// GetSystemTimeAsFileTime: the time now, as ProcessStartTime counts it.
std::uint64_t SystemTimeNow();
// ProcessIdToSessionId: false when it failed (no such process, or no right to ask).
bool ProcessSession(unsigned long id, unsigned long* session);
// CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS), Process32FirstW and Process32NextW: proc is called
// with the id and the parent's id of each process in the snapshot, every session's; false when no
// snapshot could be taken. (A parent's id may since have been given to another process.)
using ProcessEnumProc = void (*)(unsigned long id, unsigned long parent_id, std::intptr_t context);
bool EnumerateProcesses(ProcessEnumProc proc, std::intptr_t context);
// GetTickCount: milliseconds since the system started, wrapping to 0 after 2^32 - 1; differences
// of two readings in unsigned arithmetic are right across the wrap.
unsigned long TickCount();
// GetSystemWindowsDirectoryW: the Windows folder shared by every session, without a trailing
// backslash unless it is a drive's root; 0 when it could not be read or does not fit.
unsigned long WindowsFolder(WideChar* buffer, unsigned long capacity);
// GetProcessWindowStation and GetUserObjectInformationA(UOI_FLAGS): *visible is true when the
// window station has WSF_VISIBLE (it has a desktop a user sees). False when that could not be read.
bool WindowStationVisible(bool* visible);
// QueryServiceStatusEx(SC_STATUS_PROCESS_INFO): the service's state, the id of its process (0
// when it has none: stopped, or not yet started) and its type (kServiceOwnProcess,
// kServiceShareProcess, either with SERVICE_INTERACTIVE_PROCESS 0x100 among other bits).
bool QueryServiceProcess(ServiceHandle service, unsigned long* state, unsigned long* process_id,
                         unsigned long* type);
// QueryServiceConfigW: the command line the service manager starts the service with
// (lpBinaryPathName), in UTF-16 units, zero-terminated; 0 when it could not be read or does not
// fit. Its program's path may be quoted or not; unquoted with a space, it is ambiguous.
unsigned long ServiceCommandLine(ServiceHandle service, WideChar* buffer, unsigned long capacity);

// What may still stand in the upgrade's way once the gateway is down: the gateway's files in use,
// renames pending for the next restart, another installation under way, a service marked for
// deletion.
constexpr unsigned long kErrorSharingViolation = 32;        // ERROR_SHARING_VIOLATION
constexpr unsigned long kErrorLockViolation = 33;           // ERROR_LOCK_VIOLATION
constexpr unsigned long kErrorMoreData = 234;               // ERROR_MORE_DATA
constexpr unsigned long kErrorServiceMarkedForDelete = 1072;  // ERROR_SERVICE_MARKED_FOR_DELETE
constexpr unsigned long kRegistryMultiString = 7;           // REG_MULTI_SZ
constexpr unsigned long kManagerConnect = 0x0001;           // SC_MANAGER_CONNECT
constexpr unsigned long kServiceChangeConfig = 0x0002;      // SERVICE_CHANGE_CONFIG

// GetDriveTypeW(root): what kind of drive the root ("C:\\") is: kDriveFixed for a local fixed
// disk; removable, remote (a network drive, a share), CD-ROM, RAM disk, or none (no such root)
// otherwise.
constexpr unsigned kDriveUnknown = 0;    // DRIVE_UNKNOWN
constexpr unsigned kDriveNoRootDir = 1;  // DRIVE_NO_ROOT_DIR
constexpr unsigned kDriveRemovable = 2;  // DRIVE_REMOVABLE
constexpr unsigned kDriveFixed = 3;      // DRIVE_FIXED
constexpr unsigned kDriveRemote = 4;     // DRIVE_REMOTE
constexpr unsigned kDriveCdRom = 5;      // DRIVE_CDROM
constexpr unsigned kDriveRamDisk = 6;    // DRIVE_RAMDISK
unsigned DriveType(const WideChar* root);

// FindFirstFileW and FindNextFileW: one entry of a folder, its name (no path) and attributes.
using FindHandle = void*;  // null when the folder could not be listed, or holds nothing
struct FolderEntry {
  WideChar name[kMaxPath];
  unsigned long attributes;
};
// FindFirstFileW(pattern, ...): the first entry matching pattern ("C:\Kiv\*"); null when none
// could be found. Closed with CloseFind.
FindHandle FindFirstEntryWide(const WideChar* pattern, FolderEntry* entry);
// FindNextFileW: false at the end of the listing, or when it failed.
bool FindNextEntryWide(FindHandle find, FolderEntry* entry);
void CloseFind(FindHandle find);  // FindClose

// The walk of the gateway's folders holds each folder open and opens what it holds by name,
// relative to that handle, so that no link, junction or mount point on the way, nor one put in a
// folder's place meanwhile, can lead an open out of the folder: the name is one listing entry, and
// the open follows no reparse point. Every open asks for no impersonation (SECURITY_SQOS_PRESENT |
// SECURITY_ANONYMOUS, or the same quality of service in the object attributes), so that a pipe or
// a share met on the way cannot act with the run's credentials; and none waits for another
// program's oplock to be given up: FILE_COMPLETE_IF_OPLOCKED, where an open would wait for the
// holder's acknowledgement of a break (for as long as it likes), completes at once.
//
// CreateFileW(path, FILE_LIST_DIRECTORY | FILE_TRAVERSE | SYNCHRONIZE, FILE_SHARE_READ |
// FILE_SHARE_WRITE, no security attributes, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS |
// SECURITY_SQOS_PRESENT | SECURITY_ANONYMOUS, no template): a gateway folder, held for the walk.
// Without delete sharing no one renames it while it is held, so a listing by its path lists it and
// nothing put in its place. When it fails, *error is GetLastError's. Closed with CloseFile.
FileHandle OpenFolderToWalk(const WideChar* path, unsigned long* error);
// NtCreateFile (ntdll, looked up when first called) with the object attributes' root directory
// folder and name the one entry name (no backslash), OBJ_CASE_INSENSITIVE, a security quality of
// service of SecurityAnonymous (static tracking, not effective only); FILE_LIST_DIRECTORY |
// FILE_TRAVERSE | SYNCHRONIZE, FILE_SHARE_READ | FILE_SHARE_WRITE (held so, it cannot be renamed
// away and another put in its place), FILE_OPEN, FILE_DIRECTORY_FILE |
// FILE_OPEN_REPARSE_POINT | FILE_SYNCHRONOUS_IO_NONALERT | FILE_OPEN_FOR_BACKUP_INTENT |
// FILE_COMPLETE_IF_OPLOCKED: a subfolder of a held folder, itself and never where a junction or a
// link leads. When it fails, *error is RtlNtStatusToDosError's of its status
// (kErrorCallNotImplemented where ntdll lacks the call). Closed with CloseFile.
FileHandle OpenFolderInFolder(FileHandle folder, const WideChar* name, unsigned long* error);
// NtCreateFile as above, but FILE_READ_ATTRIBUTES | SYNCHRONIZE, every sharing, FILE_OPEN,
// FILE_NON_DIRECTORY_FILE | FILE_OPEN_REPARSE_POINT | FILE_SYNCHRONOUS_IO_NONALERT |
// FILE_COMPLETE_IF_OPLOCKED: a file of a held folder, opened to see what it is before anything
// else (an open for attributes alone meets no sharing and breaks no oplock). On Windows a link
// opens as itself; Wine follows a symbolic link of the host's file system whatever the flag, and
// lists it with no reparse attribute: the handle's final path then names where it led. When it
// fails, *error is RtlNtStatusToDosError's. Closed with CloseFile.
FileHandle OpenFileInFolderToLook(FileHandle folder, const WideChar* name, unsigned long* error);
// GetFileInformationByHandleEx(file, FileAttributeTagInfo, ...): the attributes of the file the
// handle holds (a link opened as itself has kFileAttributeReparsePoint); false when they could not
// be read, or the call is missing (before Windows Vista; looked up when called).
bool ReadOpenFileAttributes(FileHandle file, unsigned long* attributes);
// GetFinalPathNameByHandleW(file, buffer, capacity, FILE_NAME_NORMALIZED | VOLUME_NAME_DOS), as
// HeldFolderFinalPath, for any handle: where the file or folder it holds is, every link on the
// way resolved; 0 when it could not be read or does not fit, or the call is missing.
unsigned long OpenFileFinalPath(FileHandle file, WideChar* buffer, unsigned long capacity);
// NtCreateFile with the object attributes' root directory the handle looked, and an empty name:
// the very file that handle holds opened again, no name looked up, FILE_GENERIC_WRITE, every
// sharing, FILE_OPEN, FILE_NON_DIRECTORY_FILE | FILE_OPEN_REPARSE_POINT |
// FILE_SYNCHRONOUS_IO_NONALERT | FILE_COMPLETE_IF_OPLOCKED, no impersonation: whether the file
// could be opened for writing while every other opener is let be. Nothing is ever written
// through it. When it fails, *error is RtlNtStatusToDosError's (kErrorSharingViolation: another
// opener shares no writing, or the file is a program or library mapped in a process). When it
// succeeds, *oplock_breaking says whether its status was STATUS_OPLOCK_BREAK_IN_PROGRESS: another
// program holds an oplock on the file and has been asked to give it up; an open without
// FILE_COMPLETE_IF_OPLOCKED (an installer's) would wait for its answer. Closed with CloseFile.
FileHandle ReopenFileToProbe(FileHandle looked, unsigned long* error, bool* oplock_breaking);

// RegQueryValueExW for a value whose name is ASCII, as ReadRegistryValueWide, but returning the
// call's result: 0, kErrorFileNotFound (no such value) or kErrorMoreData (it is larger than
// *size, which then holds the size it needs), or another error. *size is in bytes.
unsigned long QueryRegistryValueWide(RegistryKey key, const char* name, unsigned long* type,
                                     void* data, unsigned long* size);

// ChangeServiceConfigW(service, SERVICE_NO_CHANGE for the type, the start type and the error
// control, every string and the tag null): changes nothing, and tells whether the service could
// be changed. Returns 0, or the error (kErrorServiceMarkedForDelete: the service is deleted, and
// goes when its last handle closes). The handle needs kServiceChangeConfig.
unsigned long ChangeNothingInServiceConfig(ServiceHandle service);

// Restart Manager (rstrtmgr.dll, Windows Vista and later): which processes hold files. Its calls
// are looked up when first used, from the system folder's rstrtmgr.dll, so the executable starts
// where it is missing; each forward then fails with kErrorCallNotImplemented. Each returns the
// call's result: 0 or the error.
constexpr unsigned long kRestartAppExplorer = 4;      // RmExplorer
constexpr unsigned long kRestartAppService = 3;       // RmService
constexpr unsigned kRestartProgramNameCapacity = 256;  // CCH_RM_MAX_APP_NAME and its zero
constexpr unsigned kRestartServiceNameCapacity = 64;   // CCH_RM_MAX_SVC_NAME and its zero
constexpr unsigned kRestartHolderCapacity = 64;        // the most one listing gives
struct RestartHolder {
  unsigned long process_id;  // Process.dwProcessId
  std::uint64_t started;     // Process.ProcessStartTime: as ProcessStartTime gives it
  unsigned long session;  // TSSessionId
  unsigned long type;     // ApplicationType: kRestartAppExplorer, kRestartAppService...
  WideChar program_name[kRestartProgramNameCapacity];  // strAppName: a name to show, not a path
  WideChar service[kRestartServiceNameCapacity];       // strServiceShortName; empty for none
};
// RmStartSession(session, 0, a key of its own).
unsigned long StartRestartSession(unsigned long* session);
// RmRegisterResources(session, count, paths, no processes, no services).
unsigned long RegisterRestartFiles(unsigned long session, const WideChar* const* paths,
                                   unsigned count);
// RmGetList(session, ...) into at most min(capacity, kRestartHolderCapacity) holders: *count of
// them filled in, *needed how many it lists (kErrorMoreData: more than the room given; none is
// filled in, *count is 0). One process may be listed more than once: once for each service it
// runs.
unsigned long ListRestartHolders(unsigned long session, RestartHolder* holders, unsigned capacity,
                                 unsigned* count, unsigned* needed);
void EndRestartSession(unsigned long session);  // RmEndSession

// Security: who made the run's lock and the earlier restart script, and who may write in the
// executable's folder. Windows 95, 98 and Me keep no security and their ADVAPI32 lacks these
// calls (as it lacks OpenProcessToken), so each is looked up when called, and the forward
// fails with kErrorCallNotImplemented where it is missing.
constexpr unsigned long kErrorCallNotImplemented = 120;      // ERROR_CALL_NOT_IMPLEMENTED
constexpr unsigned long kErrorNoneMapped = 1332;             // ERROR_NONE_MAPPED
constexpr unsigned long kFileAttributeReparsePoint = 0x400;  // FILE_ATTRIBUTE_REPARSE_POINT

// A security identifier as the platform lays it out: revision (1), the count of sub-authorities,
// the 48-bit identifier authority big-endian, then each sub-authority as a 32-bit little-endian
// number. SECURITY_MAX_SID_SIZE bytes hold the longest.
constexpr unsigned kSidCapacity = 68;
struct Sid {
  unsigned char bytes[kSidCapacity];
};

// Access rights, as ACEs and handles carry them.
constexpr unsigned long kFileAddFile = 0x0002;         // FILE_ADD_FILE, FILE_WRITE_DATA on a file
constexpr unsigned long kFileAppendData = 0x0004;      // FILE_APPEND_DATA, FILE_ADD_SUBDIRECTORY
constexpr unsigned long kFileReadData = 0x0001;        // FILE_READ_DATA, FILE_LIST_DIRECTORY
constexpr unsigned long kFileReadEa = 0x0008;          // FILE_READ_EA
constexpr unsigned long kFileExecute = 0x0020;         // FILE_EXECUTE, FILE_TRAVERSE
constexpr unsigned long kFileReadAttributes = 0x0080;  // FILE_READ_ATTRIBUTES
constexpr unsigned long kSynchronize = 0x00100000;     // SYNCHRONIZE
constexpr unsigned long kGenericExecute = 0x20000000;  // GENERIC_EXECUTE
constexpr unsigned long kGenericRead = 0x80000000;     // GENERIC_READ
constexpr unsigned long kFileDeleteChild = 0x0040;     // FILE_DELETE_CHILD
constexpr unsigned long kDelete = 0x00010000;          // DELETE
constexpr unsigned long kReadControl = 0x00020000;     // READ_CONTROL
constexpr unsigned long kWriteDac = 0x00040000;        // WRITE_DAC
constexpr unsigned long kWriteOwner = 0x00080000;      // WRITE_OWNER
constexpr unsigned long kGenericAll = 0x10000000;      // GENERIC_ALL
constexpr unsigned long kGenericWrite = 0x40000000;    // GENERIC_WRITE
constexpr unsigned long kMutexAllAccess = 0x001F0001;  // MUTEX_ALL_ACCESS

// An access control entry of a DACL. The SID follows the mask in the allowed and denied types and
// their callback forms; in the others (the object types) it is not copied.
constexpr unsigned char kAceAccessAllowed = 0;          // ACCESS_ALLOWED_ACE_TYPE
constexpr unsigned char kAceAccessDenied = 1;           // ACCESS_DENIED_ACE_TYPE
constexpr unsigned char kAceAccessAllowedCallback = 9;  // ACCESS_ALLOWED_CALLBACK_ACE_TYPE
constexpr unsigned char kAceAccessDeniedCallback = 10;  // ACCESS_DENIED_CALLBACK_ACE_TYPE
constexpr unsigned char kAceObjectInherit = 0x01;       // OBJECT_INHERIT_ACE: files inherit it
constexpr unsigned char kAceContainerInherit = 0x02;    // CONTAINER_INHERIT_ACE: folders do
constexpr unsigned char kAceInheritOnly = 0x08;         // INHERIT_ONLY_ACE: not for the object
struct Ace {
  unsigned char type;
  unsigned char flags;
  unsigned long mask;
  bool has_sid;  // the type is one whose SID is copied
  Sid sid;
};

// What GetNamedSecurityInfoW or GetSecurityInfo gave: the owner, and the DACL's entries in order
// (a folder's has a handful; one with more than kAceCapacity is not read whole).
constexpr unsigned kAceCapacity = 256;
constexpr unsigned long kErrorInsufficientBuffer = 122;  // ERROR_INSUFFICIENT_BUFFER
constexpr unsigned long kErrorNotSupported = 50;         // ERROR_NOT_SUPPORTED
struct SecurityRead {
  bool has_owner;  // false: the descriptor names no owner (Wine's kernel objects)
  Sid owner;
  bool null_dacl;           // no DACL, or a NULL one: everyone has every right
  unsigned long ace_count;  // the DACL's entries; the first kAceCapacity of them are in aces
  Ace aces[kAceCapacity];
};

// GetNamedSecurityInfoW(path, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, and with dacl
// DACL_SECURITY_INFORMATION too): the file's or folder's owner and DACL. Returns the call's
// result: 0, or the error (kErrorAccessDenied without the right to read them, kErrorFileNotFound).
unsigned long ReadFileSecurityWide(const WideChar* path, bool dacl, SecurityRead* read);

// The executable's folder, held through the run. CreateFileW(path, READ_CONTROL |
// FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE, no security attributes,
// OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | SECURITY_SQOS_PRESENT | SECURITY_ANONYMOUS, no
// template): a folder opens only with backup semantics, no server at the path may act with the
// run's credentials, and without delete sharing no one can rename or delete it while the handle is open
// (an open that would is refused, and this open fails where one is under way: ERROR_SHARING_
// VIOLATION). A link or a junction on the path is followed. When it fails, *error is
// GetLastError's. Closed with CloseFile.
FileHandle OpenFolderToHold(const WideChar* path, unsigned long* error);
// GetSecurityInfo(file, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, and with dacl
// DACL_SECURITY_INFORMATION too): the owner and DACL of the file or folder the handle holds (one
// open to read has READ_CONTROL, within GENERIC_READ). Returns the call's result.
unsigned long ReadOpenFileSecurity(FileHandle file, bool dacl, SecurityRead* read);
// GetFinalPathNameByHandleW(folder, buffer, capacity, FILE_NAME_NORMALIZED | VOLUME_NAME_DOS): the
// path of the folder the handle holds, every link and junction on the way resolved
// ("\\?\C:\Gateway", "\\?\UNC\server\share\tools"), zero-terminated; 0 when it could not
// be read or does not fit, or the call is missing (before Windows Vista; looked up when called).
unsigned long HeldFolderFinalPath(FileHandle folder, WideChar* buffer, unsigned long capacity);

// CreateMutexA(security attributes holding descriptor, a self-relative security descriptor; not
// inherited; not owned, name): creates the named mutex with that descriptor, or opens the one
// that exists, whose own descriptor stays (*existed: GetLastError gave ERROR_ALREADY_EXISTS).
// When it fails, error is what GetLastError gave: kErrorInvalidHandle where an object of another
// kind (an event, a semaphore, a section...) bears the name, as they share one name space;
// kErrorInvalidOwner where the descriptor names an owner the token may not give (a group it holds
// without SE_GROUP_OWNER, or for denying only). Closed with CloseMutex.
constexpr unsigned long kErrorInvalidHandle = 6;    // ERROR_INVALID_HANDLE
constexpr unsigned long kErrorInvalidOwner = 1307;  // ERROR_INVALID_OWNER
MutexHandle CreateGuardedMutex(const char* name, const void* descriptor, bool* existed,
                               unsigned long* error);
// OpenMutexA(READ_CONTROL, not inherited, name): the named mutex that exists, opened only to read
// who made it. When it fails, error is what GetLastError gave. Closed with CloseMutex.
MutexHandle OpenMutexToReadOwner(const char* name, unsigned long* error);
// GetSecurityInfo(mutex, SE_KERNEL_OBJECT, OWNER_SECURITY_INFORMATION): the mutex's owner, the
// account whose run made it (its token's default owner: an elevated administrator's is
// Administrators). The handle needs READ_CONTROL. Returns the call's result: 0, or the error.
unsigned long ReadMutexOwner(MutexHandle mutex, bool* has_owner, Sid* owner);

// OpenProcessToken(this process, TOKEN_QUERY), then GetTokenInformation for TokenUser and
// TokenOwner: the account the run is under, and the owner its token gives what it makes. False
// when either could not be read.
bool ReadRunAccounts(Sid* user, Sid* default_owner);

// OpenProcessToken(this process, TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY), LookupPrivilegeValueW
// for SeDebugPrivilege, then AdjustTokenPrivileges to enable it (or, enable false, disable it):
// with it enabled, OpenProcess grants the limited query whatever a process's own descriptor says.
// True when the token holds the privilege and it was set (ERROR_NOT_ALL_ASSIGNED: it does not);
// *was_enabled says whether it was enabled before.
bool SetDebugPrivilege(bool enable, bool* was_enabled);

// LookupAccountSidW(this machine, sid): the account's name and its domain, each zero-terminated
// in at most capacity UTF-16 units (the domain is empty for some, such as Everyone). False when
// it could not be looked up (kErrorNoneMapped for a SID no one knows) or did not fit.
bool LookupAccountWide(const Sid& sid, WideChar* domain, unsigned long domain_capacity,
                       WideChar* name, unsigned long name_capacity);

// The installer's mutex, looked at without being taken: who made it and whether a thread holds it.
// OpenMutexA(READ_CONTROL | SYNCHRONIZE | MUTANT_QUERY_STATE, not inherited, name): the named
// mutex that exists, opened to read who made it, to ask whether it is held, and (MUTANT_QUERY_STATE
// is MUTEX_MODIFY_STATE's bit) to wait on it and release it. When it fails, error is what
// GetLastError gave (kErrorFileNotFound: none of that name; kErrorInvalidHandle: an object of
// another kind bears it). Closed with CloseMutex.
MutexHandle OpenMutexToLook(const char* name, unsigned long* error);
// NtQueryMutant(mutex, MutantBasicInformation, ...), looked up in ntdll.dll when first called:
// *held is true while a thread owns the mutex (its CurrentCount is below 1); a mutex whose owner
// ended without releasing it is not held. Returns 0, the error RtlNtStatusToDosError gives for
// the call's status, or kErrorCallNotImplemented where the call is missing.
unsigned long QueryMutexHeld(MutexHandle mutex, bool* held);

// Paths as Windows compares them: a short (8.3) name and its long form, a drive letter that
// stands for a folder (subst), and letter case as the file system folds it.
constexpr unsigned long kErrorPathNotFound = 3;  // ERROR_PATH_NOT_FOUND
// GetLongPathNameW(path, buffer, capacity): the path with each short name on it in its long form
// (every other part as given), zero-terminated. 0 when it could not be read, *error then being
// GetLastError's (kErrorFileNotFound, kErrorPathNotFound: nothing is there), or when it does not
// fit (*error kErrorInsufficientBuffer); the call is looked up when first called (Windows 98 and
// 2000 on), and missing gives kErrorCallNotImplemented.
unsigned long LongPathWide(const WideChar* path, WideChar* buffer, unsigned long capacity,
                           unsigned long* error);
// QueryDosDeviceW("<letter>:", buffer, capacity): the first of what the drive's name leads to in
// the object manager, zero-terminated: "\Device\HarddiskVolume2" for a volume, "\??\C:\Real"
// for a letter subst made stand for a folder, "\Device\LanmanRedirector\;Z:...\server\share"
// for a mapped drive. 0 when the name leads nowhere, the call failed or is missing (looked up when
// first called: the NT family's), or it does not fit.
unsigned long DriveTargetWide(WideChar letter, WideChar* buffer, unsigned long capacity);
// CompareStringOrdinal(a, a_length, b, b_length, TRUE): 1 (CSTR_LESS_THAN), 2 (CSTR_EQUAL) or 3
// (CSTR_GREATER_THAN), comparing unit by unit through the system's table of upper case, as the
// file system compares names; 0 when the call failed or is missing (before Windows Vista: looked
// up when first called).
constexpr int kCompareEqual = 2;  // CSTR_EQUAL
int CompareIgnoringCase(const WideChar* a, int a_length, const WideChar* b, int b_length);

// kivstop's own executable, opened to read its owner and rights: CreateFileW(path, READ_CONTROL,
// FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, no security attributes, OPEN_EXISTING,
// SECURITY_SQOS_PRESENT | SECURITY_ANONYMOUS, no template): the file the path names now, asked
// for no impersonation. When it fails, *error is GetLastError's. Closed with CloseFile; its
// rights read with ReadOpenFileSecurity.
FileHandle OpenFileToReadRights(const WideChar* path, unsigned long* error);

}  // namespace platform

#endif  // KIVSTOP_PLATFORM_PLATFORM_H_
