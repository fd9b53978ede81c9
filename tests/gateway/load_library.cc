// Keeps a library loaded, as a shell extension, an add-in or an agent keeps one of another
// product's.
//
//   load_library.exe PATH READY
//
// Creates READY once the library is loaded, with the process's id in it, then waits until it is
// killed.
#include <windows.h>

#include <cstdio>

int wmain(int argc, wchar_t** argv) {
  if (argc < 3) return 2;
  HMODULE library = LoadLibraryW(argv[1]);
  if (library == nullptr) return 1;
  HANDLE ready = CreateFileW(argv[2], GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
  if (ready == INVALID_HANDLE_VALUE) {
    FreeLibrary(library);
    return 1;
  }
  char id[32];
  const int length = std::snprintf(id, sizeof id, "%lu\n", GetCurrentProcessId());
  DWORD written = 0;
  WriteFile(ready, id, static_cast<DWORD>(length), &written, nullptr);
  CloseHandle(ready);
  Sleep(INFINITE);
  FreeLibrary(library);
  return 0;
}
