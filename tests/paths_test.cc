// Paths taken apart: every form Windows gives a program's path (long, device, the object
// manager's, a share's long form, either separator, a doubled one) has its root, its folder and
// its place, and a walk up any of them ends at its root.
#include "paths/paths.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sim/sim_platform.h"

namespace {

std::size_t Length(const std::u16string& text) { return text.size(); }

struct RootRow {
  std::u16string path;
  paths::RootKind kind;
  std::u16string root;  // the root's text
  bool is_root;
};

TEST(PathsTest, EachFormHasItsRoot) {
  using paths::RootKind;
  const RootRow rows[] = {
      {u"C:\\", RootKind::kDrive, u"C:\\", true},
      {u"C:", RootKind::kDrive, u"C:", true},
      {u"c:/Kiv/KivCore.exe", RootKind::kDrive, u"c:/", false},
      {u"C:\\\\", RootKind::kDrive, u"C:\\", true},
      {u"\\\\?\\C:\\", RootKind::kDrive, u"\\\\?\\C:\\", true},
      {u"\\\\?\\C:", RootKind::kDrive, u"\\\\?\\C:", true},
      {u"\\\\.\\C:\\Tools", RootKind::kDrive, u"\\\\.\\C:\\", false},
      {u"\\??\\C:\\Kiv\\old1.dll", RootKind::kDrive, u"\\??\\C:\\", false},
      {u"\\\\server\\share", RootKind::kShare, u"\\\\server\\share", true},
      {u"\\\\server\\share\\", RootKind::kShare, u"\\\\server\\share", true},
      {u"\\\\server\\share\\tools", RootKind::kShare, u"\\\\server\\share", false},
      {u"\\\\server", RootKind::kShare, u"\\\\server", true},
      {u"\\\\?\\UNC\\server\\share", RootKind::kShare, u"\\\\?\\UNC\\server\\share", true},
      {u"\\\\?\\unc\\server\\share\\tools", RootKind::kShare, u"\\\\?\\unc\\server\\share", false},
      {u"\\??\\UNC\\server\\share\\x.dll", RootKind::kShare, u"\\??\\UNC\\server\\share", false},
      {u"\\\\.\\PhysicalDrive0", RootKind::kDevice, u"\\\\.\\PhysicalDrive0", true},
      {u"\\\\?\\GLOBALROOT\\Device\\HarddiskVolume2\\Kiv", RootKind::kDevice,
       u"\\\\?\\GLOBALROOT\\", false},
      {u"\\\\?\\Volume{0b1c}\\Kiv", RootKind::kDevice, u"\\\\?\\Volume{0b1c}\\", false},
      {u"Kiv\\KivCore.exe", RootKind::kNone, u"", false},
      {u"C:KivCore.exe", RootKind::kNone, u"", false},
      {u"", RootKind::kNone, u"", false},
  };
  for (const RootRow& row : rows) {
    const paths::Root root = paths::RootOf(row.path.c_str(), Length(row.path));
    EXPECT_EQ(root.kind, row.kind) << sim::Utf8(row.path);
    EXPECT_EQ(row.path.substr(0, root.length), row.root) << sim::Utf8(row.path);
    EXPECT_EQ(paths::IsRoot(row.path.c_str(), Length(row.path)), row.is_root)
        << sim::Utf8(row.path);
  }
}

// Each step up is the folder of the one before, ending at the root in the path's own form; no
// step is ever longer than the one before, so no form can keep a walk going.
TEST(PathsTest, AWalkUpEveryFormEndsAtItsRoot) {
  struct Row {
    std::u16string path;
    std::vector<std::u16string> folders;  // each step up, the last a root
  };
  const std::vector<Row> rows = {
      {u"C:\\Tools\\Kiv\\kivstop.exe", {u"C:\\Tools\\Kiv", u"C:\\Tools", u"C:\\"}},
      {u"\\\\?\\C:\\Tools\\kivstop.exe", {u"\\\\?\\C:\\Tools", u"\\\\?\\C:\\"}},
      {u"\\\\.\\C:\\Tools\\kivstop.exe", {u"\\\\.\\C:\\Tools", u"\\\\.\\C:\\"}},
      {u"\\??\\C:\\kivstop.exe", {u"\\??\\C:\\"}},
      {u"C:\\\\Tools\\\\kivstop.exe", {u"C:\\\\Tools", u"C:\\"}},
      {u"D:/Kiv Tools/kivstop.exe", {u"D:/Kiv Tools", u"D:/"}},
      {u"\\\\server\\share\\tools\\kivstop.exe",
       {u"\\\\server\\share\\tools", u"\\\\server\\share"}},
      {u"\\\\?\\UNC\\server\\share\\tools\\kivstop.exe",
       {u"\\\\?\\UNC\\server\\share\\tools", u"\\\\?\\UNC\\server\\share"}},
      {u"\\\\?\\GLOBALROOT\\Device\\HarddiskVolume2\\kivstop.exe",
       {u"\\\\?\\GLOBALROOT\\Device\\HarddiskVolume2", u"\\\\?\\GLOBALROOT\\Device",
        u"\\\\?\\GLOBALROOT\\"}},
      {u"Tools\\kivstop.exe", {u"Tools"}},
      {u"kivstop.exe", {}},
  };
  for (const Row& row : rows) {
    std::vector<std::u16string> walked;
    std::u16string at = row.path;
    for (std::size_t length = paths::FolderLength(at.c_str(), Length(at)); length > 0;
         length = paths::FolderLength(at.c_str(), Length(at))) {
      ASSERT_LT(length, Length(at)) << sim::Utf8(row.path);
      at = at.substr(0, length);
      walked.push_back(at);
    }
    std::vector<std::string> got;
    std::vector<std::string> expected;
    for (const std::u16string& folder : walked) got.push_back(sim::Utf8(folder));
    for (const std::u16string& folder : row.folders) expected.push_back(sim::Utf8(folder));
    EXPECT_EQ(got, expected) << sim::Utf8(row.path);
    if (!walked.empty() &&
        paths::RootOf(row.path.c_str(), Length(row.path)).kind != paths::RootKind::kNone) {
      EXPECT_TRUE(paths::IsRoot(walked.back().c_str(), Length(walked.back())))
          << sim::Utf8(row.path);
    }
  }
}

TEST(PathsTest, ThePlaceIsTheSameInEveryFormAndAFolderHoldsOnlyWhatIsBelowIt) {
  struct Row {
    std::u16string a;
    std::u16string b;
    bool same;
    bool a_in_b;
  };
  const Row rows[] = {
      {u"\\\\?\\C:\\Tools", u"C:\\Tools", true, true},
      {u"\\\\.\\c:\\tools\\", u"C:\\Tools", true, true},
      {u"\\??\\C:\\Kiv\\old1.dll", u"C:\\Kiv", false, true},
      {u"\\\\?\\UNC\\server\\share\\tools", u"\\\\server\\share\\tools", true, true},
      {u"\\??\\UNC\\server\\share\\x.dll", u"\\\\server\\share", false, true},
      {u"C:/Kiv//bin", u"C:\\Kiv\\bin", true, true},
      {u"C:\\x.dll", u"C:\\", false, true},
      {u"\\\\?\\C:\\x.dll", u"C:", false, true},
      // Only the folder and what lies below it, never a name that merely begins alike.
      {u"C:\\Kiv2\\x.dll", u"C:\\Kiv", false, false},
      {u"C:\\Kiv\\KivCore.exe.local\\x.dll", u"C:\\Kiv\\KivCore.exe", false, false},
      {u"C:\\Kiv", u"C:\\Kiv\\bin", false, false},
      // A share is not the drive, nor the device form a drive.
      {u"\\\\C:\\Kiv", u"C:\\Kiv", false, false},
      {u"\\\\.\\PhysicalDrive0", u"C:\\", false, false},
      {u"\\\\?\\UNC\\C:\\Kiv", u"C:\\Kiv", false, false},
      // Letter case aside for ASCII letters only, as the comparison is told.
      {u"C:\\KIV\\X.DLL", u"c:\\kiv", false, true},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(paths::SamePlace(row.a.c_str(), Length(row.a), row.b.c_str(), Length(row.b)),
              row.same)
        << sim::Utf8(row.a) << " / " << sim::Utf8(row.b);
    EXPECT_EQ(paths::SamePlace(row.b.c_str(), Length(row.b), row.a.c_str(), Length(row.a)),
              row.same)
        << sim::Utf8(row.b) << " / " << sim::Utf8(row.a);
    EXPECT_EQ(paths::InFolder(row.a.c_str(), Length(row.a), row.b.c_str(), Length(row.b)),
              row.a_in_b)
        << sim::Utf8(row.a) << " in " << sim::Utf8(row.b);
  }
}

TEST(PathsTest, TheFileNameBeginsPastTheLastSeparatorOrADrivesColon) {
  struct Row {
    std::u16string path;
    std::u16string name;
  };
  const Row rows[] = {
      {u"C:\\Tools\\kivstop.exe", u"kivstop.exe"},
      {u"D:/Kiv/kivstop.exe", u"kivstop.exe"},
      {u"C:kivstop.exe", u"kivstop.exe"},
      {u"kivstop.exe", u"kivstop.exe"},
      {u"C:\\Tools\\", u""},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(row.path.substr(paths::FileNameStart(row.path.c_str(), Length(row.path))), row.name)
        << sim::Utf8(row.path);
  }
}

}  // namespace
