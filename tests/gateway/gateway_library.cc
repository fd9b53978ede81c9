// A library of the gateway's, for the end-to-end suite: it does nothing, and is only loaded.
#include <windows.h>

BOOL WINAPI DllMain(HINSTANCE, DWORD, LPVOID) { return TRUE; }
