#include "paths/paths.h"

namespace paths {

namespace {

WideChar Upper(WideChar c) { return c >= u'a' && c <= u'z' ? static_cast<WideChar>(c - 0x20) : c; }

bool IsLetter(WideChar c) { return Upper(c) >= u'A' && Upper(c) <= u'Z'; }

// The unit at i, or 0 past the end.
WideChar At(const WideChar* path, std::size_t length, std::size_t i) {
  return i < length ? path[i] : u'\0';
}

// Past the name that begins at from: up to the next separator, or the end.
std::size_t NameEnd(const WideChar* path, std::size_t length, std::size_t from) {
  while (from < length && !IsSeparator(path[from])) ++from;
  return from;
}

// A share's root from where its server's name begins: the server, a separator, the share.
Root ShareRoot(const WideChar* path, std::size_t length, std::size_t prefix) {
  const std::size_t server_end = NameEnd(path, length, prefix);
  if (server_end == length) return {RootKind::kShare, prefix, length};
  return {RootKind::kShare, prefix, NameEnd(path, length, server_end + 1)};
}

// The text of a path as SamePlace compares it: its form's prefix as the plain form writes it
// ("\\" for a share, "\\.\" for a device, nothing for a drive), then the rest with one backslash
// for each run of separators, none at the end, and ASCII letters in upper case.
class Reader {
 public:
  Reader(const WideChar* path, std::size_t length) : path_(path), length_(length) {
    const Root root = RootOf(path, length);
    at_ = root.prefix;
    if (root.kind == RootKind::kShare) lead_ = u"\\\\";
    if (root.kind == RootKind::kDevice) lead_ = u"\\\\.\\";
  }

  // The next unit; 0 at the end.
  WideChar Next() {
    if (lead_[0] != u'\0') return *lead_++;
    if (at_ >= length_) return u'\0';
    const WideChar c = path_[at_++];
    if (!IsSeparator(c)) return Upper(c);
    while (at_ < length_ && IsSeparator(path_[at_])) ++at_;
    return at_ < length_ ? u'\\' : u'\0';
  }

 private:
  const WideChar* path_;
  std::size_t length_;
  std::size_t at_ = 0;
  const WideChar* lead_ = u"";
};

}  // namespace

Root RootOf(const WideChar* path, std::size_t length) {
  const auto at = [&](std::size_t i) { return At(path, length, i); };
  const bool long_or_device = IsSeparator(at(0)) && IsSeparator(at(1)) &&
                              (at(2) == u'?' || at(2) == u'.') && IsSeparator(at(3));
  const bool object_manager =
      IsSeparator(at(0)) && at(1) == u'?' && at(2) == u'?' && IsSeparator(at(3));
  if (long_or_device || object_manager) {
    if (Upper(at(4)) == u'U' && Upper(at(5)) == u'N' && Upper(at(6)) == u'C' &&
        IsSeparator(at(7))) {
      return ShareRoot(path, length, 8);
    }
    if (IsLetter(at(4)) && at(5) == u':' && (IsSeparator(at(6)) || length == 6)) {
      return {RootKind::kDrive, 4, IsSeparator(at(6)) ? 7U : 6U};
    }
    const std::size_t name_end = NameEnd(path, length, 4);
    return {RootKind::kDevice, 4, name_end < length ? name_end + 1 : name_end};
  }
  if (IsSeparator(at(0)) && IsSeparator(at(1))) return ShareRoot(path, length, 2);
  if (IsLetter(at(0)) && at(1) == u':') {
    if (IsSeparator(at(2))) return {RootKind::kDrive, 0, 3};
    if (length == 2) return {RootKind::kDrive, 0, 2};
  }
  return {RootKind::kNone, 0, 0};
}

bool IsRoot(const WideChar* path, std::size_t length) {
  const Root root = RootOf(path, length);
  if (root.kind == RootKind::kNone) return false;
  for (std::size_t i = root.length; i < length; ++i) {
    if (!IsSeparator(path[i])) return false;
  }
  return true;
}

std::size_t FolderLength(const WideChar* path, std::size_t length) {
  const Root root = RootOf(path, length);
  std::size_t end = length;
  while (end > root.length && IsSeparator(path[end - 1])) --end;
  if (end <= root.length) return 0;  // a root has no folder above it
  std::size_t name = end;
  while (name > root.length && !IsSeparator(path[name - 1])) --name;
  std::size_t folder = name;
  while (folder > root.length && IsSeparator(path[folder - 1])) --folder;
  if (folder > root.length) return folder;
  // What the path names lies at its root: the root is its folder.
  return root.kind == RootKind::kNone ? 0 : root.length;
}

bool SamePlace(const WideChar* a, std::size_t a_length, const WideChar* b, std::size_t b_length) {
  Reader left(a, a_length);
  Reader right(b, b_length);
  for (;;) {
    const WideChar c = left.Next();
    if (c != right.Next()) return false;
    if (c == u'\0') return true;
  }
}

bool InFolder(const WideChar* path, std::size_t length, const WideChar* folder,
              std::size_t folder_length) {
  Reader inside(path, length);
  Reader around(folder, folder_length);
  for (;;) {
    const WideChar c = around.Next();
    const WideChar d = inside.Next();
    if (c == u'\0') return d == u'\0' || d == u'\\';
    if (c != d) return false;
  }
}

std::size_t FileNameStart(const WideChar* path, std::size_t length) {
  while (length > 0 && !IsSeparator(path[length - 1]) && path[length - 1] != u':') --length;
  return length;
}

}  // namespace paths
