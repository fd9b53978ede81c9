#include "driver/folder_check.h"

#include "status/text.h"

namespace {

// On the folder itself: create files, delete any file in it, or change the folder's rights or
// owner (and so give oneself any of them).
constexpr unsigned long kFolderWrites = platform::kFileAddFile | platform::kFileDeleteChild |
                                        platform::kWriteDac | platform::kWriteOwner |
                                        platform::kGenericWrite | platform::kGenericAll;
// On the files made in it, through an entry they inherit: write, append, delete, or change their
// rights or owner.
constexpr unsigned long kFileWrites =
    platform::kFileAddFile | platform::kFileAppendData | platform::kDelete | platform::kWriteDac |
    platform::kWriteOwner | platform::kGenericWrite | platform::kGenericAll;

void AddAccount(FolderCheck& check, const platform::Sid& sid) {
  const std::size_t named =
      check.account_count < kFolderAccountsNamed ? check.account_count : kFolderAccountsNamed;
  for (std::size_t i = 0; i < named; ++i) {
    if (SameSid(check.accounts[i], sid)) return;
  }
  // Past the named ones, a repeat is counted again: what is not kept cannot be compared.
  if (check.account_count < kFolderAccountsNamed) check.accounts[check.account_count] = sid;
  ++check.account_count;
}

platform::Sid Everyone() {
  platform::Sid sid = {};
  const unsigned char bytes[] = {1, 1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0};  // S-1-1-0
  for (std::size_t i = 0; i < sizeof bytes; ++i) sid.bytes[i] = bytes[i];
  return sid;
}

}  // namespace

bool FolderOf(const platform::WideChar* path, platform::WideChar (&folder)[platform::kMaxPath]) {
  std::size_t cut = 0;
  bool found = false;
  for (std::size_t i = 0; i < platform::kMaxPath && path[i] != u'\0'; ++i) {
    if (path[i] == u'\\' || path[i] == u'/') {
      cut = i;
      found = true;
    }
  }
  if (!found) return false;
  // A drive's root keeps its backslash: "C:" alone is the drive's current folder.
  if (cut > 0 && path[cut - 1] == u':') ++cut;
  for (std::size_t i = 0; i < cut; ++i) folder[i] = path[i];
  folder[cut] = u'\0';
  return cut > 0;
}

bool LetsWriteFiles(const platform::Ace& ace) {
  if (ace.type != platform::kAceAccessAllowed && ace.type != platform::kAceAccessAllowedCallback) {
    return false;
  }
  const bool on_folder = (ace.flags & platform::kAceInheritOnly) == 0;
  const bool on_files = (ace.flags & platform::kAceObjectInherit) != 0;
  return (on_folder && (ace.mask & kFolderWrites) != 0) ||
         (on_files && (ace.mask & kFileWrites) != 0);
}

void CheckExecutableFolder(FolderCheck& check, RunAccounts& accounts, Status& status) {
  platform::WideChar executable[platform::kMaxPath];
  const unsigned long length = platform::GetExecutablePathWide(executable, platform::kMaxPath);
  if (length == 0 || length >= platform::kMaxPath) return;
  executable[length] = u'\0';
  if (!FolderOf(executable, check.path)) return;

  const unsigned long attributes = platform::ReadFileAttributesWide(check.path);
  check.leads_elsewhere = attributes != platform::kInvalidFileAttributes &&
                          (attributes & platform::kFileAttributeReparsePoint) != 0;
  platform::SecurityRead read;
  check.read_error = platform::ReadFileSecurityWide(check.path, true, &read);
  if (check.read_error == 0) {
    // An owner may always change the folder's rights.
    if (read.has_owner && !IsTrustedWithFiles(read.owner, accounts)) AddAccount(check, read.owner);
    if (read.null_dacl) AddAccount(check, Everyone());
    const unsigned long kept =
        read.ace_count < platform::kAceCapacity ? read.ace_count : platform::kAceCapacity;
    for (unsigned long i = 0; i < kept; ++i) {
      const platform::Ace& ace = read.aces[i];
      if (ace.has_sid && LetsWriteFiles(ace) && !IsTrustedWithFiles(ace.sid, accounts)) {
        AddAccount(check, ace.sid);
      }
    }
  }
  // Entries beyond those read cannot be vouched for: where the ones read let no one else write,
  // the folder counts as not checked, its rights too many to read.
  if (check.read_error == 0 && check.account_count == 0 &&
      read.ace_count > platform::kAceCapacity) {
    check.read_error = platform::kErrorInsufficientBuffer;
  }
  if (!check.leads_elsewhere && check.read_error == 0 && check.account_count == 0) return;

  FolderFindings findings = {};
  findings.path = check.path;
  findings.leads_elsewhere = check.leads_elsewhere;
  findings.read_error = check.read_error;
  findings.account_count = check.account_count;
  const std::size_t named =
      check.account_count < kFolderAccountsNamed ? check.account_count : kFolderAccountsNamed;
  platform::WideChar names[kFolderAccountsNamed][kAccountNameCapacity];
  for (std::size_t i = 0; i < named; ++i) {
    NameAccount(check.accounts[i], names[i]);
    findings.accounts[i] = names[i];
  }
  ReportFolderFindings(status, findings);
}
