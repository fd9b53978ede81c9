// Paths taken apart, the same way in every room: where a path's root ends, the folder that holds
// what it names, whether two paths name the same place, and whether one lies in a folder.
//
// Windows spells one place in several forms, and each is taken for what it is:
//   C:\Kiv                      a drive's folder
//   \\?\C:\Kiv  \\.\C:\Kiv      the same, in the long and the device form (a program started
//   \??\C:\Kiv                  through such a path is given it back as its own), and as the
//                               object manager writes it (pending file operations)
//   \\server\share\Kiv          a share's folder
//   \\?\UNC\server\share\Kiv    the same, in the long form (\??\UNC\ likewise)
//   \\?\GLOBALROOT\...  \\.\PhysicalDrive0  \\?\Volume{...}\   a device's: its root is the
//                               prefix and the device's name
// Either separator is taken ('\' or '/'), and a doubled one is a separator still. Nothing here
// touches the file system: a short name or a substitute drive is not told from a long name.
#ifndef KIVSTOP_PATHS_PATHS_H_
#define KIVSTOP_PATHS_PATHS_H_

#include <cstddef>

#include "platform/platform.h"

namespace paths {

using platform::WideChar;

enum class RootKind {
  kNone,    // no root: a relative path ("Kiv\x.dll", "C:x.dll")
  kDrive,   // C:\, \\?\C:\, \\.\C:\, \??\C:\ (a drive letter's root)
  kShare,   // \\server\share, \\?\UNC\server\share, \??\UNC\server\share
  kDevice,  // \\.\PhysicalDrive0, \\?\GLOBALROOT\..., \\?\Volume{...}: a device's own name
};

struct Root {
  RootKind kind;
  // Where the form's own prefix ends (\\?\, \\.\, \??\, and UNC\ after one of them): what
  // follows it is the drive, the server or the device.
  std::size_t prefix;
  // Where the root ends: past the drive letter's colon and the separator after it, where there
  // is one ("C:\" is 3, "C:" 2); past the share's name, without the separator after it
  // ("\\server\share" is 14); past the device's name and its separator.
  std::size_t length;
};

inline bool IsSeparator(WideChar c) { return c == u'\\' || c == u'/'; }

// The root of the first length units of path.
Root RootOf(const WideChar* path, std::size_t length);

// A root and nothing more, separators after it aside: "C:\", "C:", "\\?\C:\", "\\server\share\".
bool IsRoot(const WideChar* path, std::size_t length);

// The length of the folder that holds what path names: up to its last separator, left out, but a
// drive's root keeps its separator ("C:\x.exe" gives "C:\", as "C:" alone is the drive's current
// folder). 0 where there is none: a root, a path without a root, or nothing before the last
// separator. Always shorter than length, so a walk up a path ends.
std::size_t FolderLength(const WideChar* path, std::size_t length);

// Whether a and b name the same place as far as their text tells: the long, device and object
// manager's forms as the plain one, either separator, separators at the end aside, ASCII letters'
// case aside.
bool SamePlace(const WideChar* a, std::size_t a_length, const WideChar* b, std::size_t b_length);

// Whether path is the folder, or lies in it or below it, in the terms of SamePlace.
bool InFolder(const WideChar* path, std::size_t length, const WideChar* folder,
              std::size_t folder_length);

// Where the file name begins: past the last separator (or a drive's colon: "C:x.exe").
std::size_t FileNameStart(const WideChar* path, std::size_t length);

// A walk up a path takes at most one step per unit of its length; none is longer than this.
constexpr std::size_t kLongestPath = 32767;

}  // namespace paths

#endif  // KIVSTOP_PATHS_PATHS_H_
