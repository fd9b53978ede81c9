// Renders one event's text from an executable's message table, as Event Viewer does: the
// executable loaded as data, the message found by its ID and filled in with the inserts.
//
//   render_message.exe EXE EVENT_ID [INSERT...]
//
// Prints the text byte for byte as FormatMessageA gives it; exits 1 when there is no such
// message.
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  HMODULE module = LoadLibraryExA(argv[1], nullptr, LOAD_LIBRARY_AS_DATAFILE);
  if (module == nullptr) return 1;
  const DWORD id = static_cast<DWORD>(std::strtoul(argv[2], nullptr, 10));
  char* text = nullptr;
  const DWORD length = FormatMessageA(
      FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_ARGUMENT_ARRAY,
      module, id, 0, reinterpret_cast<char*>(&text), 0, reinterpret_cast<va_list*>(argv + 3));
  if (length == 0) {
    FreeLibrary(module);
    return 1;
  }
  _setmode(_fileno(stdout), _O_BINARY);  // its line breaks as they are, CR LF
  std::fwrite(text, 1, length, stdout);
  LocalFree(text);
  FreeLibrary(module);
  return 0;
}
