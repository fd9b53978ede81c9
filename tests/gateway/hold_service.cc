// Holds a handle to a service, as a services console does while it shows it: a service deleted
// meanwhile is only marked for deletion, and goes when the handle closes.
//
//   hold_service.exe NAME READY
//
// Creates READY once the service is open, then waits until it is killed.
#include <windows.h>

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT);
  if (manager == nullptr) return 1;
  SC_HANDLE service = OpenServiceA(manager, argv[1], SERVICE_QUERY_STATUS);
  if (service == nullptr) return 1;
  HANDLE ready = CreateFileA(argv[2], GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
  if (ready == INVALID_HANDLE_VALUE) return 1;
  CloseHandle(ready);
  Sleep(INFINITE);
  CloseServiceHandle(service);
  CloseServiceHandle(manager);
  return 0;
}
