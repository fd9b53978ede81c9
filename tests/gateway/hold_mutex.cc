// Holds a handle to a named mutex without ever waiting on it, as a second program might: the
// mutex then outlives a run that is killed while it owns it, and is left abandoned. Given "event",
// holds an event of that name instead, as any account may make one where a run's lock goes.
//
//   hold_mutex.exe NAME READY [event]
//
// Creates READY once the object is open, then waits until it is killed.
#include <windows.h>

#include <cstring>

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  const bool event = argc > 3 && std::strcmp(argv[3], "event") == 0;
  HANDLE object = event ? CreateEventA(nullptr, TRUE, FALSE, argv[1])
                        : CreateMutexA(nullptr, FALSE, argv[1]);
  if (object == nullptr) return 1;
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
