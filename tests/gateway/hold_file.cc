// Holds a file open the way another program might.
//
//   hold_file.exe PATH READY [SHARING]
//
// SHARING: absent  reading and writing shared, deletion not
//          read    only reading shared (an editor, an agent reading a program file)
//          all     reading, writing and deletion shared
//
// Creates READY once the file is open, with the process's id in it, then waits until it is
// killed. It has no window and is no service: a plain program that just runs. The paths are
// taken as wide text, so they may hold characters the ANSI code page cannot spell.
#include <windows.h>

#include <cstdio>
#include <cwchar>

int wmain(int argc, wchar_t** argv) {
  if (argc < 3) return 2;
  DWORD sharing = FILE_SHARE_READ | FILE_SHARE_WRITE;
  if (argc > 3 && std::wcscmp(argv[3], L"read") == 0) sharing = FILE_SHARE_READ;
  if (argc > 3 && std::wcscmp(argv[3], L"all") == 0) sharing |= FILE_SHARE_DELETE;
  HANDLE file = CreateFileW(argv[1], GENERIC_READ, sharing, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return 1;
  HANDLE ready = CreateFileW(argv[2], GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
  if (ready == INVALID_HANDLE_VALUE) {
    CloseHandle(file);
    return 1;
  }
  char id[32];
  const int length = std::snprintf(id, sizeof id, "%lu\n", GetCurrentProcessId());
  DWORD written = 0;
  WriteFile(ready, id, static_cast<DWORD>(length), &written, nullptr);
  CloseHandle(ready);
  Sleep(INFINITE);
  CloseHandle(file);
  return 0;
}
