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
constexpr unsigned long kServiceRunning = 4;          // SERVICE_RUNNING
constexpr unsigned long kControlStop = 1;             // SERVICE_CONTROL_STOP

constexpr unsigned kMaxPath = 260;  // MAX_PATH, terminating zero included

constexpr unsigned long kErrorAccessDenied = 5;               // ERROR_ACCESS_DENIED
constexpr unsigned long kWaitObject0 = 0;                     // WAIT_OBJECT_0
constexpr unsigned long kWaitAbandoned = 0x80;                // WAIT_ABANDONED
constexpr unsigned long kWaitTimeout = 0x102;                 // WAIT_TIMEOUT
constexpr unsigned long kInvalidFileAttributes = 0xFFFFFFFF;  // INVALID_FILE_ATTRIBUTES
constexpr unsigned long kFileAttributeDirectory = 0x10;       // FILE_ATTRIBUTE_DIRECTORY

// Standard error as the C runtime opens it, in text mode, so each line feed reaches the handle
// as a carriage return and a line feed. Every call's bytes reach the handle before it returns,
// whether standard error is a console, a file or a pipe.
void WriteToStandardError(const char* text);

// GetStdHandle(STD_ERROR_HANDLE), GetConsoleMode and GetConsoleScreenBufferInfo: the width in
// columns of the console window standard error writes to; 0 when it is not a console.
unsigned StandardErrorConsoleWidth();

// EnumWindows: calls proc once per top-level window present when the call starts.
using WindowEnumProc = bool (*)(WindowHandle window, std::intptr_t context);
void EnumerateTopLevelWindows(WindowEnumProc proc, std::intptr_t context);

// GetWindowTextA: at most capacity - 1 characters, always zero-terminated.
int ReadWindowTitle(WindowHandle window, char* buffer, int capacity);

// SendMessageTimeoutA: true if the window processed the message within the bound.
bool SendMessageBounded(WindowHandle window, unsigned message, std::uintptr_t wparam,
                        std::intptr_t lparam, unsigned flags, unsigned timeout_ms);

bool WindowExists(WindowHandle window);  // IsWindow

void SleepMilliseconds(unsigned ms);  // Sleep

// GetVersionExA with the record's size field set to 148; false if the query failed.
bool QueryPlatformFamily(unsigned long* platform_id);

ServiceHandle OpenServiceManager(unsigned long access);  // OpenSCManagerA(local, default)
ServiceHandle OpenNamedService(ServiceHandle manager, const char* name,
                               unsigned long access);                         // OpenServiceA
bool QueryServiceState(ServiceHandle service, unsigned long* current_state);  // QueryServiceStatus
bool SendServiceControl(ServiceHandle service, unsigned long control);        // ControlService
void ReleaseServiceHandle(ServiceHandle handle);                              // CloseServiceHandle

// GetModuleFileNameA for the running executable. Returns the number of characters copied;
// 0 on failure, capacity when the path was truncated to fit.
unsigned long GetExecutablePath(char* buffer, unsigned long capacity);

// DeleteFileA; a file that is not there (ERROR_FILE_NOT_FOUND) is told from one that stays.
enum class RemoveResult { kRemoved, kAbsent, kFailed };
RemoveResult RemoveFile(const char* path);

// CreateFileA(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, no
// security attributes, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, no template).
FileHandle OpenFileForUpdate(const char* path);
bool SeekToFileEnd(FileHandle file);  // SetFilePointer(file, 0, no high part, FILE_END)
bool WriteFileBytes(FileHandle file, const char* bytes, unsigned long length,
                    unsigned long* written);  // WriteFile, no overlapped structure
void CloseFile(FileHandle file);              // CloseHandle

// GetFileAttributesA: the file's attributes, kInvalidFileAttributes when there is nothing usable
// at that path.
unsigned long ReadFileAttributes(const char* path);

// CreateFileA(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, no
// security attributes, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, no template): reading holds up no
// other opener, nor the file's deletion. Closed with CloseFile.
FileHandle OpenFileForReading(const char* path);
bool ReadFileBytes(FileHandle file, char* buffer, unsigned long capacity,
                   unsigned long* read);  // ReadFile, no overlapped structure

// CreateMutexA(no security attributes, not owned, name): creates the named mutex or opens the one
// that exists. When it fails, error is what GetLastError gave.
MutexHandle CreateNamedMutex(const char* name, unsigned long* error);
// WaitForSingleObject: kWaitObject0 or kWaitAbandoned when the caller now owns the mutex,
// kWaitTimeout when another owner kept it for the whole timeout.
unsigned long WaitForMutex(MutexHandle mutex, unsigned long timeout_ms);
bool ReleaseMutexOwnership(MutexHandle mutex);  // ReleaseMutex
void CloseMutex(MutexHandle mutex);             // CloseHandle

}  // namespace platform

#endif  // KIVSTOP_PLATFORM_PLATFORM_H_
