// Holds a handle to a named mutex without ever waiting on it, as a second program might: the
// mutex then outlives a run that is killed while it owns it, and is left abandoned.
//
//   hold_mutex.exe NAME READY
//
// Creates READY once the mutex is open, then waits until it is killed.
#include <windows.h>

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  HANDLE mutex = CreateMutexA(nullptr, FALSE, argv[1]);
  if (mutex == nullptr) return 1;
  HANDLE ready = CreateFileA(argv[2], GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
  if (ready == INVALID_HANDLE_VALUE) {
    CloseHandle(mutex);
    return 1;
  }
  CloseHandle(ready);
  Sleep(INFINITE);
  CloseHandle(mutex);
  return 0;
}
