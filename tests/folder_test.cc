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
  return "The folder " + kFolder + " lets " + accounts + kOpenAfter;
}

const std::string kLeadsElsewhere =
    "The folder " + kFolder +
    " is a junction or a link that leads elsewhere: whoever can write there chooses what the "
    "restart script runs, elevated. Keep kivstop in a folder only administrators can write to "
    "(OPERATING.md, \"Where to keep it\").\n";

std::string NotChecked(const std::string& error) {
  return "The folder " + kFolder + " could not be checked: its rights could not be read (" + error +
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
          EXPECT_EQ(sim::CountCalls("GetSecurityInfo(owner, DACL) " + folder), 1) << c.what;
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
       "The folder " + kFolder +
           " could not be checked: its rights could not be read (error 122 (The data area passed "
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
    return "The folder " + path + " above kivstop's lets " + accounts +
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
           "The folder C:\\Tools above kivstop's could not be checked: its rights could not be "
           "read (error 5 (Access is denied)). Check it by hand (OPERATING.md, \"Where to keep "
           "it\").\n"},
          // A junction above leads the whole path elsewhere: kivstop's folder is named.
          {"C:\\Tools is a junction",
           [](sim::World& w) { w.reparse_points.insert("C:\\Tools"); },
           "The folder C:\\Tools\\Kiv is a junction or a link that leads elsewhere: whoever can "
           "write there chooses what the restart script runs, elevated. Keep kivstop in a folder "
           "only administrators can write to (OPERATING.md, \"Where to keep it\").\n"},
      },
      "C:\\Tools\\Kiv\\kivstop.exe");
}

// Where both lines name the same account (under Wine, each names the prefix's user), its name is
// looked up once.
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
                Redirected("The folder C:\\Tools\\Kiv lets BUILTIN\\Users" + kOpenAfter +
                           "The folder C:\\Tools above kivstop's lets Everyone, BUILTIN\\Users "
                           "rename or replace the folders in it: whoever can put another folder "
                           "in kivstop's place chooses what the restart script runs, elevated. "
                           "Keep kivstop in a folder only administrators can write to, directly "
                           "under a drive's root (OPERATING.md, \"Where to keep it\").\n"));
  EXPECT_EQ(sim::CountCalls(std::string("LookupAccountSidW ") + sim::kUsersSid), 1);
  EXPECT_EQ(sim::CountCalls(std::string("LookupAccountSidW ") + sim::kEveryoneSid), 1);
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
  EXPECT_EQ(sim::CountCalls("GetSecurityInfo(owner, DACL) C:\\"), 1);
  EXPECT_EQ(sim::CountCalls("GetNamedSecurityInfoW"), 0);
  EXPECT_EQ(sim::world().standard_error, kNoticeBytes);
}

}  // namespace
