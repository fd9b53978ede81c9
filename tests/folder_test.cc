// The executable's folder, where the restart script is written and later run elevated: a run
// reads its rights before it touches any file, and names it once, in every mode, when accounts
// other than the administrators' may create or change files there, or when it leads elsewhere.
// The run then goes on as ever.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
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
constexpr unsigned long kWriteAttributes = 0x100;     // FILE_WRITE_ATTRIBUTES
constexpr unsigned char kAceAccessAllowedObject = 5;  // ACCESS_ALLOWED_OBJECT_ACE_TYPE
const std::string kOwnerRightsSid = "S-1-3-4";
const std::string kSourceKey = "SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\kivstop";
const std::string kSourceNotRegistered =
    "kivstop's folder was named on standard error: kivstop was not registered from there as these "
    "events' message file, since whoever can write there could change their text. Their inserts "
    "are kept.";

const std::string kOpenAfter =
    " create or change files in it: whoever can write there chooses what the restart script runs, "
    "elevated. Keep kivstop in a folder only administrators can write to (OPERATING.md, \"Where "
    "to keep it\").\n";

std::string Lets(const std::string& accounts) {
  return "The folder \"" + kFolder + "\" lets " + accounts + kOpenAfter;
}

const std::string kLeadsElsewhere =
    "The folder \"" + kFolder +
    "\" is a junction or a link that leads elsewhere: whoever can write there chooses what the "
    "restart script runs, elevated. Keep kivstop in a folder only administrators can write to "
    "(OPERATING.md, \"Where to keep it\").\n";

std::string NotChecked(const std::string& error) {
  return "The folder \"" + kFolder + "\" could not be checked: its rights could not be read (" + error +
         "). Check it by hand (OPERATING.md, \"Where to keep it\").\n";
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

// The exact call's index in the log, the last of them; -1 when it is not there.
int LastCallExactly(const std::string& call) {
  const std::vector<std::string>& calls = sim::world().calls;
  for (std::size_t i = calls.size(); i > 0; --i) {
    if (calls[i - 1] == call) return static_cast<int>(i - 1);
  }
  return -1;
}

class FolderTest : public SimulatedWorldTest {
 protected:
  // Runs each case in both modes from the executable given, its folder being folder.
  void RunTable(const std::vector<FolderCase>& cases,
                const std::string& executable = "C:\\Gateway\\kivstop.exe") {
    const std::string folder = executable.substr(0, executable.rfind('\\'));
    const std::string script = folder + "\\kivstop.BAT";
    for (const FolderCase& c : cases) {
      for (unsigned width : {0u, kWidth}) {
        sim::world().executable_path = executable;
        sim::world().system_texts[32] =
            "The process cannot access the file because it is being used by another process.\r\n";
        sim::world().system_texts[platform::kErrorNotSupported] = "The request is not supported.\r\n";
        c.arrange(sim::world());
        sim::world().console_width = width;
        sim::world().files[script] = "net start KivCore\r\n";  // the usual cycle
        sim::Install("KivCore", platform::kServiceRunning);

        EXPECT_EQ(RunShutdownSequence(), 0) << c.what;

        const sim::World& w = sim::world();
        if (width == 0) {
          EXPECT_EQ(w.standard_error, kNoticeBytes + Redirected(c.line)) << c.what;
        } else {
          const std::string screen = sim::Screen();
          EXPECT_EQ(screen.substr(0, screen.find("\nWindows: ")),
                    WrappedScreenOf(kNotice + c.line, kWidth))
              << c.what;
        }
        // Held from before any file is touched to after the last line is written, and its rights
        // read once, through the handle.
        EXPECT_EQ(sim::CountCalls("CreateFileW(folder) " + folder), 1) << c.what;
        EXPECT_LT(CallAt("CreateFileW(folder) " + folder), CallAt("CreateFileW(read) " + script))
            << c.what;
        if (w.folder_open_errors.count(folder) == 0) {
          EXPECT_EQ(std::count(w.calls.begin(), w.calls.end(),
                               "GetSecurityInfo(owner, DACL) " + folder),
                    1)
              << c.what;
          EXPECT_GT(LastCallExactly("CloseHandle " + folder),
                    LastCallExactly("CloseHandle " + script))
              << c.what;
        }
        EXPECT_EQ(w.services.at("KivCore").state, platform::kServiceStopped) << c.what;
        EXPECT_EQ(w.files.at(script), "net start KivCore\r\n") << c.what;
        ASSERT_EQ(w.events.size(), 2u) << c.what;
        EXPECT_EQ(w.events[1].type,
                  c.line.empty() ? platform::kEventInformation : platform::kEventWarning)
            << c.what;
        // The events' text comes from the executable the source names: never one in a folder
        // the run named, whose writers could replace it. The record says so.
        const bool named = !c.line.empty();
        EXPECT_EQ(w.registry.count(kSourceKey), named ? 0u : 1u) << c.what;
        EXPECT_EQ(w.events[1].strings.at(0).find(kSourceNotRegistered) != std::string::npos, named)
            << c.what;
        // Each event carries the run's account, which no other local user can report under.
        for (const sim::Event& event : w.events) EXPECT_EQ(event.user, w.token_user) << c.what;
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
      // Each right that lets someone replace what the script runs, on the folder or through an
      // entry the files made there inherit.
      {"Users may delete or rename the folder",
       [](sim::World& w) {
         w.security[kFolder] = AdministratorsAnd({Allow(sim::kUsersSid, platform::kDelete, 0)});
       },
       Lets("BUILTIN\\Users")},
      {"Users may make subfolders",
       [](sim::World& w) {
         w.security[kFolder] =
             AdministratorsAnd({Allow(sim::kUsersSid, platform::kFileAppendData, 0)});
       },
       Lets("BUILTIN\\Users")},
      {"Users may take the folder over",
       [](sim::World& w) {
         w.security[kFolder] = AdministratorsAnd({Allow(sim::kUsersSid, platform::kWriteOwner, 0)});
       },
       Lets("BUILTIN\\Users")},
      {"Users may set the attributes of the files made there",
       [](sim::World& w) {
         w.security[kFolder] = AdministratorsAnd(
             {Allow(sim::kUsersSid, kWriteAttributes,
                    platform::kAceObjectInherit | platform::kAceInheritOnly)});
       },
       Lets("BUILTIN\\Users")},
      {"Users may delete the files made there",
       [](sim::World& w) {
         w.security[kFolder] = AdministratorsAnd({Allow(
             sim::kUsersSid, platform::kDelete, platform::kAceObjectInherit | platform::kAceInheritOnly)});
       },
       Lets("BUILTIN\\Users")},
      // No user's account is trusted, the run's own included: it is also every program that
      // administrator runs without elevation.
      {"owned by this run's own account",
       [](sim::World& w) { w.security[kFolder].owner = sim::kAdministratorSid; },
       Lets("GATEWAY01\\Administrator")},
      {"this run's own account may write",
       [](sim::World& w) {
         w.security[kFolder] =
             AdministratorsAnd({Allow(sim::kAdministratorSid, sim::kFullControl)});
       },
       Lets("GATEWAY01\\Administrator")},
      // OWNER RIGHTS grants the owner: trusted no more than the owner is.
      {"OWNER RIGHTS may do anything, the owner a standard user",
       [](sim::World& w) {
         w.security[kFolder] = AdministratorsAnd({Allow(kOwnerRightsSid, sim::kFullControl)});
         w.security[kFolder].owner = sim::kStandardUserSid;
       },
       Lets("GATEWAY01\\operator2")},
      {"OWNER RIGHTS may do anything, the owner unknown",
       [](sim::World& w) {
         w.security[kFolder] = AdministratorsAnd({Allow(kOwnerRightsSid, sim::kFullControl)});
         w.security[kFolder].owner = "";
       },
       Lets("OWNER RIGHTS")},
      {"257 entries, Everyone may write through one of the first 256",
       [](sim::World& w) {
         std::vector<sim::Ace> more(platform::kAceCapacity - 3,
                                    Allow(sim::kUsersSid, sim::kReadExecute));
         more.push_back(Allow(sim::kEveryoneSid, sim::kModify));
         more.push_back(Allow(sim::kUsersSid, sim::kReadExecute));
         w.security[kFolder] = AdministratorsAnd(more);
         ASSERT_EQ(w.security[kFolder].dacl.size(), platform::kAceCapacity + 1);
       },
       Lets("Everyone")},
      // Entries whose account or rights the check does not read (an object entry, a kind newer
      // than kivstop) may grant anything.
      {"an object entry",
       [](sim::World& w) {
         w.security[kFolder] =
             AdministratorsAnd({{kAceAccessAllowedObject, kInherited, sim::kModify, ""}});
       },
       NotChecked("error 50 (The request is not supported)")},
      // An allowed entry whose size leaves no room for its SID: whom it lets in is unknown.
      {"an allowed entry without its SID",
       [](sim::World& w) {
         w.security[kFolder] = AdministratorsAnd(
             {{platform::kAceAccessAllowed, kInherited, sim::kModify, sim::kUsersSid, true}});
       },
       NotChecked("error 50 (The request is not supported)")},
      {"an entry of a kind unknown to the check",
       [](sim::World& w) {
         w.security[kFolder] = AdministratorsAnd({{0x15, kInherited, sim::kModify, sim::kUsersSid}});
       },
       NotChecked("error 50 (The request is not supported)")},
      // Held open with the right to delete it, as by a program renaming it: it cannot be held.
      {"a program holds it open to rename it",
       [](sim::World& w) { w.folder_open_errors[kFolder] = 32; },
       NotChecked("error 32 (The process cannot access the file because it is being used by "
                  "another process)")},
      // Its final path shows a link whose attributes could not be read.
      {"a junction whose attributes cannot be read",
       [](sim::World& w) {
         w.reparse_points.insert(kFolder);
         w.attributes_unreadable.insert(kFolder);
       },
       kLeadsElsewhere},
      {"a junction, before Windows Vista",
       [](sim::World& w) {
         w.reparse_points.insert(kFolder);
         w.final_path_missing = true;
       },
       kLeadsElsewhere},
      {"a junction", [](sim::World& w) { w.reparse_points.insert(kFolder); },
       "The folder \"" + kFolder +
           "\" is a junction or a link that leads elsewhere: whoever can write there chooses what "
           "the restart script runs, elevated. Keep kivstop in a folder only administrators can "
           "write to (OPERATING.md, \"Where to keep it\").\n"},
      {"a junction to a folder Everyone may write to",
       [](sim::World& w) {
         w.reparse_points.insert(kFolder);
         w.security[kFolder] = AdministratorsAnd({Allow(sim::kEveryoneSid, sim::kModify)});
       },
       "The folder \"" + kFolder +
           "\" is a junction or a link that leads elsewhere, and lets Everyone" + kOpenAfter},
      {"its rights cannot be read",
       [](sim::World& w) { w.security[kFolder].read_error = platform::kErrorAccessDenied; },
       NotChecked("error 5 (Access is denied)")},
      {"more entries than are read, the last one letting Everyone write",
       [](sim::World& w) {
         w.system_texts[platform::kErrorInsufficientBuffer] =
             "The data area passed to a system call is too small.\r\n";
         std::vector<sim::Ace> more(platform::kAceCapacity,
                                    Allow(sim::kUsersSid, sim::kReadExecute));
         more.push_back(Allow(sim::kEveryoneSid, sim::kModify));
         w.security[kFolder] = AdministratorsAnd(more);
       },
       "The folder \"" + kFolder +
           "\" could not be checked: its rights could not be read (error 122 (The data area passed "
           "to a system call is too small)). Check it by hand (OPERATING.md, \"Where to keep "
           "it\").\n"},
  });
}

TEST_F(FolderTest, AFolderOnlyAdministratorsMayChangeLeavesTheNoticeAlone) {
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
      {"Users may read and run, CREATOR OWNER and TrustedInstaller may write",
       [](sim::World& w) {
         w.security[kFolder] =
             AdministratorsAnd({Allow(sim::kUsersSid, sim::kReadExecute),
                                Allow(sim::kCreatorOwnerSid, sim::kFullControl,
                                      kInherited | platform::kAceInheritOnly),
                                Allow(sim::kTrustedInstallerSid, sim::kFullControl)});
       },
       ""},
      // Reading and running in every form: generic, waiting on it, reading its rights.
      {"Users may read, run, wait on it and read its rights, generically too",
       [](sim::World& w) {
         w.security[kFolder] = AdministratorsAnd(
             {Allow(sim::kUsersSid, platform::kGenericRead | platform::kGenericExecute),
              Allow(sim::kEveryoneSid, platform::kSynchronize | platform::kReadControl)});
       },
       ""},
      // A right of no use to a planted script: in subfolders alone.
      {"Users may write in subfolders",
       [](sim::World& w) {
         w.security[kFolder] =
             AdministratorsAnd({Allow(sim::kUsersSid, sim::kModify,
                                      platform::kAceContainerInherit | platform::kAceInheritOnly)});
       },
       ""},
      {"a deny entry for Everyone",
       [](sim::World& w) {
         w.security[kFolder] = AdministratorsAnd(
             {{platform::kAceAccessDenied, kInherited, sim::kModify, sim::kEveryoneSid}});
       },
       ""},
      {"OWNER RIGHTS may do anything, the owner Administrators",
       [](sim::World& w) {
         w.security[kFolder] = AdministratorsAnd({Allow(kOwnerRightsSid, sim::kFullControl)});
       },
       ""},
      {"exactly as many entries as are read",
       [](sim::World& w) {
         w.security[kFolder] = AdministratorsAnd(std::vector<sim::Ace>(
             platform::kAceCapacity - 2, Allow(sim::kUsersSid, sim::kReadExecute)));
       },
       ""},
      // Attributes that cannot be read are no sign of a junction.
      {"its attributes cannot be read",
       [](sim::World& w) { w.attributes_unreadable.insert(kFolder); }, ""},
      {"before Windows Vista", [](sim::World& w) { w.final_path_missing = true; }, ""},
  });
}

// The folders above it: whoever may delete or rename what one holds, or change its rights or
// owner, can put another folder in kivstop's place. The first such, from the folder up, is named.
TEST_F(FolderTest, AFolderAboveThatLetsOthersReplaceWhatItHoldsIsNamedTheFirstOnly) {
  const std::string tools = "C:\\Tools";
  const auto above = [](const std::string& path, const std::string& accounts) {
    return "The folder \"" + path + "\" above kivstop's lets " + accounts +
           " rename or replace the folders in it: whoever can put another folder in kivstop's "
           "place chooses what the restart script runs, elevated. Keep kivstop in a folder only "
           "administrators can write to, directly under a drive's root (OPERATING.md, \"Where to "
           "keep it\").\n";
  };
  // C:\ as Windows sets it up: Users read, Authenticated Users make folders in it and change
  // what they hold, CREATOR OWNER, owned by TrustedInstaller.
  const auto windows_root = [](sim::World& w) {
    sim::Security root = sim::AdministratorsOnly();
    root.owner = sim::kTrustedInstallerSid;
    root.dacl.push_back(Allow(sim::kUsersSid, sim::kReadExecute));
    root.dacl.push_back(Allow(sim::kAuthenticatedUsersSid, platform::kFileAppendData, 0));
    root.dacl.push_back(
        Allow(sim::kAuthenticatedUsersSid, sim::kModify, kInherited | platform::kAceInheritOnly));
    root.dacl.push_back(
        Allow(sim::kCreatorOwnerSid, sim::kFullControl, kInherited | platform::kAceInheritOnly));
    w.security["C:\\"] = root;
  };
  RunTable(
      {
          {"C:\\ as Windows sets it up", windows_root, ""},
          {"C:\\Tools lets Users make files and folders in it",
           [](sim::World& w) {
             w.security["C:\\Tools"] = AdministratorsAnd(
                 {Allow(sim::kUsersSid, platform::kFileAddFile | platform::kFileAppendData, 0)});
           },
           ""},
          {"C:\\Tools lets Users delete what it holds",
           [](sim::World& w) {
             w.security["C:\\Tools"] =
                 AdministratorsAnd({Allow(sim::kUsersSid, platform::kFileDeleteChild, 0)});
           },
           above(tools, "BUILTIN\\Users")},
          {"C:\\Tools lets Everyone do anything, as a generic right",
           [](sim::World& w) {
             w.security["C:\\Tools"] =
                 AdministratorsAnd({Allow(sim::kEveryoneSid, platform::kGenericAll, 0)});
           },
           above(tools, "Everyone")},
          {"C:\\Tools lets Everyone change its rights",
           [](sim::World& w) {
             w.security["C:\\Tools"] =
                 AdministratorsAnd({Allow(sim::kEveryoneSid, platform::kWriteDac, 0)});
           },
           above(tools, "Everyone")},
          {"C:\\Tools owned by this run's own account",
           [](sim::World& w) { w.security["C:\\Tools"].owner = sim::kAdministratorSid; },
           above(tools, "GATEWAY01\\Administrator")},
          {"C:\\ lets Authenticated Users take it over",
           [&](sim::World& w) {
             windows_root(w);
             w.security["C:\\"].dacl.push_back(
                 Allow(sim::kAuthenticatedUsersSid, platform::kWriteOwner, 0));
           },
           above("C:\\", "NT AUTHORITY\\Authenticated Users")},
          {"C:\\Tools and C:\\ both: the nearer is named",
           [](sim::World& w) {
             w.security["C:\\Tools"].owner = sim::kStandardUserSid;
             w.security["C:\\"].owner = sim::kStandardUserSid;
           },
           above(tools, "GATEWAY01\\operator2")},
          {"C:\\Tools cannot be read",
           [](sim::World& w) { w.security["C:\\Tools"].read_error = platform::kErrorAccessDenied; },
           "The folder \"C:\\Tools\" above kivstop's could not be checked: its rights could not be "
           "read (error 5 (Access is denied)). Check it by hand (OPERATING.md, \"Where to keep "
           "it\").\n"},
          // A junction above leads the whole path elsewhere: kivstop's folder is named.
          {"C:\\Tools is a junction",
           [](sim::World& w) { w.reparse_points.insert("C:\\Tools"); },
           "The folder \"C:\\Tools\\Kiv\" is a junction or a link that leads elsewhere: whoever can "
           "write there chooses what the restart script runs, elevated. Keep kivstop in a folder "
           "only administrators can write to (OPERATING.md, \"Where to keep it\").\n"},
          // Before Windows Vista no final path shows it: the folder's attributes alone do.
          {"C:\\Tools is a junction, before Windows Vista",
           [](sim::World& w) {
             w.reparse_points.insert("C:\\Tools");
             w.final_path_missing = true;
           },
           "The folder \"C:\\Tools\\Kiv\" is a junction or a link that leads elsewhere: whoever can "
           "write there chooses what the restart script runs, elevated. Keep kivstop in a folder "
           "only administrators can write to (OPERATING.md, \"Where to keep it\").\n"},
      },
      "C:\\Tools\\Kiv\\kivstop.exe");
}

// Where both lines name the same account (under Wine, each names the prefix's user), its name is
// looked up once.
// A folder whose final path is not the path the run uses is named for what it is: a short name on
// the way is no finding; a drive letter subst made, and a mapped drive, are each named as such,
// with where the folder really is; a junction or a link beyond them is named too.
TEST_F(FolderTest, AFolderReachedThroughAShortNameASubstituteOrAMappedDriveIsToldFromALink) {
  const std::string after =
      ": whoever can write there chooses what the restart script runs, elevated. Keep kivstop in "
      "a folder only administrators can write to (OPERATING.md, \"Where to keep it\").\n";
  struct Row {
    const char* what;
    std::string executable;
    std::function<void(sim::World&)> arrange;
    std::string line;
  };
  const std::string mapped = "\\Device\\LanmanRedirector\\;Z:0000000000012345\\server\\share";
  const Row rows[] = {
      {"a short name", "C:\\GATEWA~1\\kivstop.exe",
       [](sim::World& w) {
         w.folders.insert("C:\\Gateway Tools");
         w.short_names["C:\\Gateway Tools"] = "GATEWA~1";
       },
       ""},
      {"a short name in lower case", "C:\\gatewa~1\\kivstop.exe",
       [](sim::World& w) {
         w.folders.insert("C:\\Gateway Tools");
         w.short_names["C:\\Gateway Tools"] = "GATEWA~1";
       },
       ""},
      {"a drive letter subst made stand for a folder", "S:\\Gateway\\kivstop.exe",
       [](sim::World& w) {
         w.folders.insert("C:\\Real\\Gateway");
         w.drive_targets['S'] = "\\??\\C:\\Real";
       },
       "The folder \"S:\\Gateway\" is on a drive letter made with subst (it is "
       "\"C:\\Real\\Gateway\")" + after},
      {"a substitute drive through a short name", "S:\\GATEWA~1\\kivstop.exe",
       [](sim::World& w) {
         w.folders.insert("C:\\Real\\Gateway Tools");
         w.short_names["C:\\Real\\Gateway Tools"] = "GATEWA~1";
         w.drive_targets['S'] = "\\??\\C:\\Real";
       },
       "The folder \"S:\\GATEWA~1\" is on a drive letter made with subst (it is "
       "\"C:\\Real\\Gateway Tools\")" + after},
      {"a junction beyond a substitute drive", "S:\\Gateway\\kivstop.exe",
       [](sim::World& w) {
         w.folders.insert("C:\\Real");
         w.reparse_points.insert("C:\\Real\\Gateway");
         w.link_targets["C:\\Real\\Gateway"] = "C:\\Elsewhere";
         w.drive_targets['S'] = "\\??\\C:\\Real";
       },
       "The folder \"S:\\Gateway\" is on a drive letter made with subst (it is \"C:\\Elsewhere\"), "
       "and is a junction or a link that leads elsewhere" + after},
      {"a mapped network drive", "Z:\\Gateway\\kivstop.exe",
       [mapped](sim::World& w) {
         w.folders.insert("\\\\server\\share\\Gateway");
         w.drive_targets['Z'] = mapped;
       },
       "The folder \"Z:\\Gateway\" is on a mapped network drive (it is "
       "\"\\\\server\\share\\Gateway\", on another machine)" + after},
      {"a junction, as before", "C:\\Gateway\\kivstop.exe",
       [](sim::World& w) {
         w.reparse_points.insert("C:\\Gateway");
         w.link_targets["C:\\Gateway"] = "C:\\Elsewhere";
       },
       "The folder \"C:\\Gateway\" is a junction or a link that leads elsewhere" + after},
  };
  for (const Row& row : rows) {
    sim::world().executable_path = row.executable;
    row.arrange(sim::world());
    sim::Install("KivCore", platform::kServiceRunning);

    RunShutdownSequence();

    EXPECT_EQ(sim::world().standard_error, kNoticeBytes + Redirected(row.line)) << row.what;
    // The held folder's final path is read once (the walk reads those of the gateway's files).
    EXPECT_EQ(sim::CountCalls("GetFinalPathNameByHandleW " + sim::world().executable_path.substr(
                                  0, sim::world().executable_path.rfind('\\'))),
              1)
        << row.what;
    NextRow(row.what);
  }
}

// kivstop's own executable, read through a handle to it and judged as its folder is: a file moved
// into a folder made as OPERATING.md says keeps the rights it had, and whoever may change it
// chooses what the next elevated run does.
TEST_F(FolderTest, AnExecutableOthersMayChangeOrThatAnotherAccountOwnsIsNamed) {
  const std::string exe = "C:\\Gateway\\kivstop.exe";
  const std::string after =
      " change or replace it: whoever can write it chooses what the next elevated run does. Copy "
      "kivstop.exe into a folder only administrators can write to, never move it there: a file "
      "moved keeps its rights (OPERATING.md, \"Where to keep it\").\n";
  const auto lets = [&](const std::string& accounts) {
    return "The program \"" + exe + "\" lets " + accounts + after;
  };
  const auto set = [exe](sim::Security security) {
    return [exe, security](sim::World& w) { w.security[exe] = security; };
  };
  sim::Security owned_by_user = sim::AdministratorsOnly();
  owned_by_user.owner = sim::kStandardUserSid;
  sim::Security unreadable = sim::AdministratorsOnly();
  unreadable.read_error = platform::kErrorAccessDenied;
  sim::Security no_dacl = sim::AdministratorsOnly();
  no_dacl.null_dacl = true;
  RunTable({
      {"made as OPERATING.md says", set(sim::AdministratorsOnly()), ""},
      {"Users may read and run it",
       set(AdministratorsAnd({Allow(sim::kUsersSid, sim::kReadExecute, kInheritedFromParent)})),
       ""},
      {"moved from a folder where Everyone had Modify",
       set(AdministratorsAnd({Allow(sim::kEveryoneSid, sim::kModify, kInheritedFromParent)})),
       lets("Everyone")},
      {"a standard user may write its attributes",
       set(AdministratorsAnd({Allow(sim::kStandardUserSid, kWriteAttributes, 0)})),
       lets("GATEWAY01\\operator2")},
      {"a standard user owns it", set(owned_by_user), lets("GATEWAY01\\operator2")},
      {"it has no DACL", set(no_dacl), lets("Everyone")},
      // An entry for what a folder would hold is nothing to a file.
      {"an inherit-only entry",
       set(AdministratorsAnd({Allow(sim::kUsersSid, sim::kModify, platform::kAceInheritOnly)})),
       ""},
      {"its rights cannot be read", set(unreadable),
       "The program \"" + exe +
           "\" could not be checked: its rights could not be read (error 5 (Access is denied)). "
           "Check it by hand (OPERATING.md, \"Where to keep it\").\n"},
  });
  // Read once, through a handle to the file, never by its path; and from a program others may
  // change the event source is not registered.
  sim::world().security[exe] = AdministratorsAnd({Allow(sim::kEveryoneSid, sim::kModify, 0)});
  RunShutdownSequence();
  EXPECT_EQ(sim::CountCalls("CreateFileW(rights) " + exe), 1);
  EXPECT_EQ(std::count(sim::world().calls.begin(), sim::world().calls.end(),
                       "GetSecurityInfo(owner, DACL) " + exe),
            1);
  EXPECT_EQ(sim::CountCalls("GetNamedSecurityInfoW(owner, DACL) " + exe), 0);
  EXPECT_EQ(sim::world().registry.count(kSourceKey), 0u);
}

TEST_F(FolderTest, AnAccountTheFolderAndTheFolderAboveBothLetInIsLookedUpOnce) {
  sim::world().executable_path = "C:\\Tools\\Kiv\\kivstop.exe";
  sim::world().security["C:\\Tools\\Kiv"] =
      AdministratorsAnd({Allow(sim::kUsersSid, sim::kModify)});
  sim::world().security["C:\\Tools"] =
      AdministratorsAnd({Allow(sim::kEveryoneSid, platform::kWriteDac, 0),
                         Allow(sim::kUsersSid, platform::kFileDeleteChild, 0)});
  sim::Install("KivMedia", platform::kServiceStopped);  // the gateway's server

  RunShutdownSequence();

  EXPECT_EQ(sim::world().standard_error,
            kNoticeBytes +
                Redirected("The folder \"C:\\Tools\\Kiv\" lets BUILTIN\\Users" + kOpenAfter +
                           "The folder \"C:\\Tools\" above kivstop's lets Everyone, BUILTIN\\Users "
                           "rename or replace the folders in it: whoever can put another folder "
                           "in kivstop's place chooses what the restart script runs, elevated. "
                           "Keep kivstop in a folder only administrators can write to, directly "
                           "under a drive's root (OPERATING.md, \"Where to keep it\").\n"));
  EXPECT_EQ(sim::CountCalls(std::string("LookupAccountSidW ") + sim::kUsersSid), 1);
  EXPECT_EQ(sim::CountCalls(std::string("LookupAccountSidW ") + sim::kEveryoneSid), 1);
}

// A run started through the long or the device form of its path (the system gives a program back
// the path it was started through): the folders above it are read up to the root in that form,
// each once, and the run ends. The plain form and a share's long form are read alike.
TEST_F(FolderTest, ARunFromEachFormOfItsPathReadsTheFoldersAboveUpToItsRootAndEnds) {
  struct Row {
    std::string executable;
    std::vector<std::string> above;  // the folders read, from the nearest up
  };
  const Row rows[] = {
      {"C:\\Tools\\kivstop.exe", {"C:\\"}},
      {"\\\\?\\C:\\Tools\\kivstop.exe", {"\\\\?\\C:\\"}},
      {"\\\\.\\C:\\Tools\\kivstop.exe", {"\\\\.\\C:\\"}},
      {"\\\\?\\C:\\Tools\\Kiv\\kivstop.exe", {"\\\\?\\C:\\Tools", "\\\\?\\C:\\"}},
      {"\\\\?\\UNC\\server\\share\\tools\\kivstop.exe", {"\\\\?\\UNC\\server\\share"}},
      {"\\\\server\\share\\tools\\kivstop.exe", {"\\\\server\\share"}},
  };
  for (const Row& row : rows) {
    sim::world().executable_path = row.executable;
    sim::Install("KivCore", platform::kServiceStopped);
    // A walk that never ends would hold the test for ever: past a minute, it is ended as failed.
    std::future<int> run = std::async(std::launch::async, [] { return RunShutdownSequence(); });
    if (run.wait_for(std::chrono::minutes(1)) != std::future_status::ready) {
      std::fprintf(stderr, "The run from %s never ended\n", row.executable.c_str());
      std::_Exit(1);
    }
    EXPECT_EQ(run.get(), 0) << row.executable;

    EXPECT_EQ(sim::world().standard_error, kNoticeBytes) << row.executable;
    std::vector<std::string> read;
    for (const std::string& call : sim::world().calls) {
      const std::string prefix = "GetNamedSecurityInfoW(owner, DACL) ";
      if (call.rfind(prefix, 0) == 0) read.push_back(call.substr(prefix.size()));
    }
    EXPECT_EQ(read, row.above) << row.executable;
    NextRow(row.executable);
  }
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
  sim::Install("KivMedia", platform::kServiceStopped);  // the gateway's server
  RunShutdownSequence();
  EXPECT_EQ(std::count(sim::world().calls.begin(), sim::world().calls.end(),
                       "GetSecurityInfo(owner, DACL) C:\\"),
            1);
  EXPECT_EQ(sim::CountCalls("GetNamedSecurityInfoW"), 0);
  EXPECT_EQ(sim::world().standard_error, kNoticeBytes);
}

// Run from a share: the share's root is the last folder above that is read, and the server,
// which is no folder, is never read.
TEST_F(FolderTest, AboveAFolderOnAShareItsRootIsCheckedAndNothingAboveIt) {
  const std::string executable = "\\\\files\\kiv\\tools\\kivstop.exe";
  for (const bool open : {true, false}) {
    SCOPED_TRACE(open ? "the share's root lets Users delete what it holds" : "it does not");
    sim::world().executable_path = executable;
    sim::Install("KivCore", platform::kServiceStopped);  // the gateway's server
    if (open) {
      sim::world().security["\\\\files\\kiv"] =
          AdministratorsAnd({Allow(sim::kUsersSid, platform::kFileDeleteChild, 0)});
    }

    RunShutdownSequence();

    EXPECT_EQ(sim::world().standard_error,
              kNoticeBytes +
                  (open ? Redirected("The folder \"\\\\files\\kiv\" above kivstop's lets BUILTIN\\Users "
                                     "rename or replace the folders in it: whoever can put "
                                     "another folder in kivstop's place chooses what the restart "
                                     "script runs, elevated. Keep kivstop in a folder only "
                                     "administrators can write to, directly under a drive's root "
                                     "(OPERATING.md, \"Where to keep it\").\n")
                        : ""));
    EXPECT_EQ(LastCallExactly("GetNamedSecurityInfoW(owner, DACL) \\\\files\\kiv") >= 0, true);
    EXPECT_EQ(LastCallExactly("GetNamedSecurityInfoW(owner, DACL) \\\\files"), -1);
    NextRow(open ? "open" : "closed");
  }
}

// The file system ignores letter case, and gives the held folder's final path with backslashes
// and each name as it keeps it: however the run's path spells the same folder, it leads nowhere
// else. A junction spelt so still does.
TEST_F(FolderTest, TheHeldFolderIsTheSamePlaceHoweverThePathSpellsIt) {
  struct Spelling {
    const char* executable;
    bool junction;
  };
  const Spelling rows[] = {
      {"c:\\GATEWAY\\kivstop.exe", false},
      {"C:/Gateway/kivstop.exe", false},
      {"c:\\GATEWAY\\kivstop.exe", true},
  };
  for (const Spelling& row : rows) {
    SCOPED_TRACE(row.executable);
    sim::world().executable_path = row.executable;
    sim::world().names_as_stored = {"C:\\Gateway"};
    sim::Install("KivCore", platform::kServiceStopped);  // the gateway's server
    const std::string folder = std::string(row.executable).substr(0, 10);
    if (row.junction) {
      sim::world().reparse_points.insert(folder);
      sim::world().link_targets[folder] = "D:\\Gateway";
    }

    RunShutdownSequence();

    EXPECT_EQ(CallAt("GetFinalPathNameByHandleW " + folder) >= 0, true);
    EXPECT_EQ(sim::world().standard_error,
              kNoticeBytes +
                  (row.junction
                       ? Redirected("The folder \"" + folder +
                                    "\" is a junction or a link that leads elsewhere: whoever can "
                                    "write there chooses what the restart script runs, elevated. "
                                    "Keep kivstop in a folder only administrators can write to "
                                    "(OPERATING.md, \"Where to keep it\").\n")
                       : ""));
    NextRow(row.executable);
  }
}

}  // namespace
