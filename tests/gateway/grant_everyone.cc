// Gives Everyone the right to create and write files in a folder, and in the files made there,
// as a folder left open to every account would be.
//
//   grant_everyone.exe FOLDER
//
// Exits 0 once the folder's DACL holds the grant, 1 when it could not be set.
#include <windows.h>
// After windows.h, which it needs.
#include <aclapi.h>

int wmain(int argc, wchar_t** argv) {
  if (argc < 2) return 2;
  PACL old_dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (GetNamedSecurityInfoW(argv[1], SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                            &old_dacl, nullptr, &descriptor) != ERROR_SUCCESS) {
    return 1;
  }
  SID_IDENTIFIER_AUTHORITY world = SECURITY_WORLD_SID_AUTHORITY;
  PSID everyone = nullptr;
  if (!AllocateAndInitializeSid(&world, 1, SECURITY_WORLD_RID, 0, 0, 0, 0, 0, 0, 0, &everyone)) {
    return 1;
  }
  EXPLICIT_ACCESS_W grant = {};
  grant.grfAccessPermissions = FILE_GENERIC_READ | FILE_GENERIC_WRITE;
  grant.grfAccessMode = GRANT_ACCESS;
  grant.grfInheritance = SUB_CONTAINERS_AND_OBJECTS_INHERIT;
  grant.Trustee.TrusteeForm = TRUSTEE_IS_SID;
  grant.Trustee.TrusteeType = TRUSTEE_IS_WELL_KNOWN_GROUP;
  grant.Trustee.ptstrName = static_cast<LPWSTR>(everyone);
  PACL new_dacl = nullptr;
  DWORD result = SetEntriesInAclW(1, &grant, old_dacl, &new_dacl);
  if (result == ERROR_SUCCESS) {
    result = SetNamedSecurityInfoW(argv[1], SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                                   nullptr, new_dacl, nullptr);
  }
  LocalFree(new_dacl);
  FreeSid(everyone);
  LocalFree(descriptor);
  return result == ERROR_SUCCESS ? 0 : 1;
}
