// Prints what Windows shows of an executable's identity: its version strings, as the file's
// properties show them, and its embedded application manifest.
//
//   describe_exe.exe PATH
#include <windows.h>

#include <cstdio>
#include <vector>

namespace {

void PrintVersionString(const std::vector<char>& info, const char* name) {
  char query[128];
  std::snprintf(query, sizeof query, "\\StringFileInfo\\040904B0\\%s", name);
  void* value = nullptr;
  UINT length = 0;
  if (VerQueryValueA(info.data(), query, &value, &length) && length > 0) {
    std::printf("%s: %s\n", name, static_cast<const char*>(value));
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  DWORD ignored = 0;
  const DWORD size = GetFileVersionInfoSizeA(argv[1], &ignored);
  if (size > 0) {
    std::vector<char> info(size);
    if (GetFileVersionInfoA(argv[1], 0, size, info.data())) {
      for (const char* name : {"ProductName", "FileDescription", "FileVersion", "ProductVersion"}) {
        PrintVersionString(info, name);
      }
    }
  }
  HMODULE module = LoadLibraryExA(argv[1], nullptr, LOAD_LIBRARY_AS_DATAFILE);
  if (module == nullptr) return 1;
  HRSRC manifest = FindResourceA(module, MAKEINTRESOURCEA(1), MAKEINTRESOURCEA(24));
  if (manifest != nullptr) {
    HGLOBAL data = LoadResource(module, manifest);
    std::fwrite(LockResource(data), 1, SizeofResource(module, manifest), stdout);
  }
  FreeLibrary(module);
  return 0;
}
