// The executable's folder, where the restart script is written and later run elevated: a run
// reads its rights before it touches any file, and names it once, in every mode, when accounts
// other than the administrators' may create or change files there, or when it leads elsewhere.
// The run then goes on as ever.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "driver/folder_check.h"
#include "driver/shutdown_sequence.h"
#include "sim/sim_platform.h"
#include "sim/world_test.h"

namespace {

const std::string kNotice = "Stopping Kiv Messaging Suite services...\n";
const std::string kNoticeBytes = "Stopping Kiv Messaging Suite services...\r\r\n";
const std::string kFolder = "C:\\Gateway";
const std::string kScript = "C:\\Gateway\\kivstop.BAT";
constexpr unsigned kWidth = 120;

constexpr unsigned char kInherited = platform::kAceObjectInherit | platform::kAceContainerInherit;
constexpr unsigned char kInheritedFromParent = 0x10;  // INHERITED_ACE
constexpr unsigned long kWrite = 0x116;               // icacls's (W)
constexpr unsigned long kGenericReadExecute = 0xA0000000;  // icacls's (GR,GE)

const std::string kOpenAfter =
    " create or change files in it: whoever can write there chooses what the restart script runs, "
    "elevated. Keep kivstop in a folder only administrators can write to (OPERATING.md, \"Where "
    "to keep it\").\n";

std::string Lets(const std::string& accounts) {
  return "The folder " + kFolder + " lets " + accounts + kOpenAfter;
}

sim::Ace Allow(const std::string& sid, unsigned long mask, unsigned char flags = kInherited) {
  return {platform::kAceAccessAllowed, flags, mask, sid};
}

// The admins-only folder with more entries after its own two.
sim::Security AdministratorsAnd(const std::vector<sim::Ace>& more) {
  sim::Security security = sim::AdministratorsOnly();
  security.dacl.insert(security.dacl.end(), more.begin(), more.end());
  return security;
}

struct FolderCase {
  const char* what;
  std::function<void(sim::World&)> arrange;
  std::string line;  // "": the notice alone
};

class FolderTest : public SimulatedWorldTest {
 protected:
  void RunTable(const std::vector<FolderCase>& cases) {
    for (const FolderCase& c : cases) {
      for (unsigned width : {0u, kWidth}) {
        c.arrange(sim::world());
        sim::world().console_width = width;
        sim::world().files[kScript] = "net start KivCore\r\n";  // the usual cycle
        sim::Install("KivCore", platform::kServiceRunning);

        EXPECT_EQ(RunShutdownSequence(), 0) << c.what;

        const sim::World& w = sim::world();
        if (width == 0) {
          EXPECT_EQ(w.standard_error, kNoticeBytes + Redirected(c.line)) << c.what;
        } else {
          const std::string screen = sim::Screen();
          EXPECT_EQ(screen.substr(0, screen.find("\nWindows: ")),
                    sim::ScreenOf(kNotice + c.line, kWidth))
              << c.what;
        }
        // Read once, before any file; and the run went on as ever.
        EXPECT_EQ(sim::CountCalls("GetNamedSecurityInfoW(owner, DACL) " + kFolder), 1) << c.what;
        EXPECT_LT(CallAt("GetNamedSecurityInfoW(owner, DACL) " + kFolder),
                  CallAt("CreateFileW(read) " + kScript))
            << c.what;
        EXPECT_EQ(w.services.at("KivCore").state, platform::kServiceStopped) << c.what;
        EXPECT_EQ(w.files.at(kScript), "net start KivCore\r\n") << c.what;
        ASSERT_EQ(w.events.size(), 2u) << c.what;
        EXPECT_EQ(w.events[1].type,
                  c.line.empty() ? platform::kEventInformation : platform::kEventWarning)
            << c.what;
        NextRow(std::string(c.what) + (width == 0 ? ", redirected" : ", on a console"));
      }
    }
  }
};

TEST_F(FolderTest, AFolderOthersMayWriteToOrThatLeadsElsewhereIsNamedOnceWithWhoMay) {
  RunTable({
      {"Everyone may modify files",
       [](sim::World& w) {
         w.security[kFolder] = AdministratorsAnd({Allow(sim::kEveryoneSid, sim::kModify)});
       },
       Lets("Everyone")},
      // A new folder under C:\ inherits the root's entries: Users may read, and Authenticated
      // Users modify, files and folders made in it.
      {"made under C:\\ and left as it inherited",
       [](sim::World& w) {
         sim::Security security = sim::AdministratorsOnly();
         for (sim::Ace& ace : security.dacl) ace.flags |= kInheritedFromParent;
         security.dacl.push_back(
             Allow(sim::kUsersSid, sim::kReadExecute, kInherited | kInheritedFromParent));
         security.dacl.push_back(
             Allow(sim::kAuthenticatedUsersSid, sim::kModify, kInherited | kInheritedFromParent));
         w.security[kFolder] = security;
       },
       Lets("NT AUTHORITY\\Authenticated Users")},
      {"Users may modify files",
       [](sim::World& w) {
         w.security[kFolder] = AdministratorsAnd({Allow(sim::kUsersSid, sim::kModify)});
       },
       Lets("BUILTIN\\Users")},
      {"INTERACTIVE may write files",
       [](sim::World& w) {
         w.security[kFolder] = AdministratorsAnd({Allow(sim::kInteractiveSid, kWrite)});
       },
       Lets("NT AUTHORITY\\INTERACTIVE")},
      {"no DACL at all",
       [](sim::World& w) {
         w.security[kFolder].null_dacl = true;
         w.security[kFolder].dacl.clear();
       },
       Lets("Everyone")},
      // Only through the files it makes: an entry they inherit, for them alone.
      {"Users may only write the files made there",
       [](sim::World& w) {
         w.security[kFolder] = AdministratorsAnd(
             {Allow(sim::kUsersSid, 0x2, platform::kAceObjectInherit | platform::kAceInheritOnly)});
       },
       Lets("BUILTIN\\Users")},
      {"Users may only append to the files made there",
       [](sim::World& w) {
         w.security[kFolder] =
             AdministratorsAnd({Allow(sim::kUsersSid, platform::kFileAppendData,
                                      platform::kAceObjectInherit | platform::kAceInheritOnly)});
       },
       Lets("BUILTIN\\Users")},
      {"Users hold every right on the folder as a generic one",
       [](sim::World& w) {
         w.security[kFolder] = AdministratorsAnd({Allow(sim::kUsersSid, platform::kGenericAll, 0)});
       },
       Lets("BUILTIN\\Users")},
      // A conditional entry grants what it says where its condition holds: it is counted.
      {"a conditional entry lets Users modify files",
       [](sim::World& w) {
         w.security[kFolder] = AdministratorsAnd(
             {{platform::kAceAccessAllowedCallback, kInherited, sim::kModify, sim::kUsersSid}});
       },
       Lets("BUILTIN\\Users")},
      {"Users may delete any file in it",
       [](sim::World& w) {
         w.security[kFolder] =
             AdministratorsAnd({Allow(sim::kUsersSid, platform::kFileDeleteChild, 0)});
       },
       Lets("BUILTIN\\Users")},
      // Its owner may give itself any right.
      {"owned by a standard user",
       [](sim::World& w) { w.security[kFolder].owner = sim::kStandardUserSid; },
       Lets("GATEWAY01\\operator2")},
      {"an account no one can look up may write files",
       [](sim::World& w) {
         w.security[kFolder] = AdministratorsAnd({Allow("S-1-5-21-7-8-9-1107", sim::kModify)});
       },
       Lets("S-1-5-21-7-8-9-1107")},
      {"five accounts, one twice",
       [](sim::World& w) {
         w.security[kFolder] = AdministratorsAnd(
             {Allow(sim::kEveryoneSid, kWrite), Allow(sim::kUsersSid, sim::kModify),
              Allow(sim::kEveryoneSid, sim::kFullControl), Allow(sim::kInteractiveSid, kWrite),
              Allow(sim::kAuthenticatedUsersSid, sim::kModify),
              Allow(sim::kStandardUserSid, sim::kFullControl)});
       },
       Lets("Everyone, BUILTIN\\Users, NT AUTHORITY\\INTERACTIVE, NT AUTHORITY\\Authenticated "
            "Users and 1 more")},
      {"a junction", [](sim::World& w) { w.reparse_points.insert(kFolder); },
       "The folder " + kFolder +
           " is a junction or a link that leads elsewhere: whoever can write there chooses what "
           "the restart script runs, elevated. Keep kivstop in a folder only administrators can "
           "write to (OPERATING.md, \"Where to keep it\").\n"},
      {"a junction to a folder Everyone may write to",
       [](sim::World& w) {
         w.reparse_points.insert(kFolder);
         w.security[kFolder] = AdministratorsAnd({Allow(sim::kEveryoneSid, sim::kModify)});
       },
       "The folder " + kFolder +
           " is a junction or a link that leads elsewhere, and lets Everyone" + kOpenAfter},
      {"its rights cannot be read",
       [](sim::World& w) { w.security[kFolder].read_error = platform::kErrorAccessDenied; },
       "The folder " + kFolder +
           " could not be checked: its rights could not be read (error 5 (Access is denied)). "
           "Check it by hand (OPERATING.md, \"Where to keep it\").\n"},
      {"more entries than are read, the last one letting Everyone write",
       [](sim::World& w) {
         w.system_texts[platform::kErrorInsufficientBuffer] =
             "The data area passed to a system call is too small.\r\n";
         std::vector<sim::Ace> more(platform::kAceCapacity,
                                    Allow(sim::kUsersSid, sim::kReadExecute));
         more.push_back(Allow(sim::kEveryoneSid, sim::kModify));
         w.security[kFolder] = AdministratorsAnd(more);
       },
       "The folder " + kFolder +
           " could not be checked: its rights could not be read (error 122 (The data area passed "
           "to a system call is too small)). Check it by hand (OPERATING.md, \"Where to keep "
           "it\").\n"},
  });
}

TEST_F(FolderTest, AFolderOnlyAdministratorsMayWriteToLeavesTheNoticeAlone) {
  RunTable({
      {"made as OPERATING.md says", [](sim::World&) {}, ""},
      // Event readers load kivstop.exe as the events' message file: the guide lets Users read and
      // run the folder and the files made there, and reading changes nothing a run writes.
      {"made as OPERATING.md says, Users may read and run it and the files made there",
       [](sim::World& w) {
         w.security[kFolder] = AdministratorsAnd({Allow(sim::kUsersSid, sim::kReadExecute)});
       },
       ""},
      {"Users may read and run the files made there, as generic rights",
       [](sim::World& w) {
         w.security[kFolder] = AdministratorsAnd(
             {Allow(sim::kUsersSid, sim::kReadExecute, 0),
              Allow(sim::kUsersSid, kGenericReadExecute, kInherited | platform::kAceInheritOnly)});
       },
       ""},
      {"Users may read and run, CREATOR OWNER, TrustedInstaller and this run's account may write",
       [](sim::World& w) {
         w.security[kFolder] =
             AdministratorsAnd({Allow(sim::kUsersSid, sim::kReadExecute),
                                Allow(sim::kCreatorOwnerSid, sim::kFullControl,
                                      kInherited | platform::kAceInheritOnly),
                                Allow(sim::kTrustedInstallerSid, sim::kFullControl),
                                Allow(sim::kAdministratorSid, sim::kFullControl)});
       },
       ""},
      // A right of no use to a planted script: subfolders alone, or making a subfolder.
      {"Users may write in subfolders, and make them",
       [](sim::World& w) {
         w.security[kFolder] =
             AdministratorsAnd({Allow(sim::kUsersSid, sim::kModify,
                                      platform::kAceContainerInherit | platform::kAceInheritOnly),
                                Allow(sim::kUsersSid, platform::kFileAppendData, 0)});
       },
       ""},
      {"a deny entry for Everyone",
       [](sim::World& w) {
         w.security[kFolder] = AdministratorsAnd(
             {{platform::kAceAccessDenied, kInherited, sim::kModify, sim::kEveryoneSid}});
       },
       ""},
      // Owned by the account that made it: an administrator not elevated, this run's own.
      {"owned by this run's account",
       [](sim::World& w) { w.security[kFolder].owner = sim::kAdministratorSid; }, ""},
  });
}

TEST_F(FolderTest, TheFolderIsTheExecutablesWithoutItsLastBackslashButForADrivesRoot) {
  struct Row {
    std::u16string executable;
    std::u16string folder;  // empty: none
  };
  const Row rows[] = {
      {u"C:\\Gateway\\kivstop.exe", u"C:\\Gateway"},
      {u"C:\\kivstop.exe", u"C:\\"},
      {u"\\\\server\\tools\\kivstop.exe", u"\\\\server\\tools"},
      {u"D:/Kiv Tools/kivstop.exe", u"D:/Kiv Tools"},
      {u"kivstop.exe", u""},
  };
  for (const Row& row : rows) {
    platform::WideChar folder[platform::kMaxPath] = {};
    const bool found = FolderOf(row.executable.c_str(), folder);
    EXPECT_EQ(found, !row.folder.empty()) << sim::Utf8(row.executable);
    if (found) {
      EXPECT_EQ(std::u16string(folder), row.folder) << sim::Utf8(row.executable);
    }
  }
  // Run from a drive's root, the root is read.
  sim::world().executable_path = "C:\\kivstop.exe";
  RunShutdownSequence();
  EXPECT_EQ(sim::CountCalls("GetNamedSecurityInfoW(owner, DACL) C:\\"), 1);
  EXPECT_EQ(sim::world().standard_error, kNoticeBytes);
}

}  // namespace
