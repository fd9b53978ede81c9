// Holds a handle to a named mutex, as a second program might.
//
//   hold_mutex.exe NAME READY [own | event]
//
// Without "own" it never waits on the mutex: the mutex then outlives a run that is killed while
// it owns it, and is left abandoned. With "own" it takes the mutex and keeps it, as an
// installation under way keeps the installer's. With "event" it holds an event of that name
// instead, as any account may make one where a run's lock goes. Creates READY once the object is
// open (and owned), then waits until it is killed.
#include <windows.h>

#include <cstring>

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  const bool event = argc > 3 && std::strcmp(argv[3], "event") == 0;
  const BOOL own = argc > 3 && std::strcmp(argv[3], "own") == 0 ? TRUE : FALSE;
  HANDLE object = event ? CreateEventA(nullptr, TRUE, FALSE, argv[1])
                        : CreateMutexA(nullptr, own, argv[1]);
  if (object == nullptr) return 1;
  if (own && GetLastError() == ERROR_ALREADY_EXISTS) {
    CloseHandle(object);  // another owns it: this one does not
    return 1;
  }
  HANDLE ready = CreateFileA(argv[2], GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
  if (ready == INVALID_HANDLE_VALUE) {
    CloseHandle(object);
    return 1;
  }
  CloseHandle(ready);
  Sleep(INFINITE);
  CloseHandle(object);
  return 0;
}
