// The simulated platform held to the platform's contract where the logic will lean on it.
#include "sim/sim_platform.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "platform/platform.h"
#include "sim/world_test.h"

namespace {

// C:\Gateway Ж\kivstop.BAT: a folder Windows-1252 cannot spell, as the file system and the wide
// calls have it, and as it reads narrowed to the code page and widened back.
const std::string kScript = "C:\\Gateway \xD0\x96\\kivstop.BAT";
const std::u16string kScriptWide = u"C:\\Gateway \u0416\\kivstop.BAT";
const char* const kScriptAnsi = "C:\\Gateway ?\\kivstop.BAT";
const std::u16string kScriptNarrowed = u"C:\\Gateway ?\\kivstop.BAT";

bool Opened(platform::FileHandle file) {
  if (file == nullptr) return false;
  platform::CloseFile(file);
  return true;
}

class SimPlatformTest : public SimulatedWorldTest {};

TEST_F(SimPlatformTest, APathTheCodePageCannotSpellIsReachedByTheWideCallsAlone) {
  sim::world().executable_path = "C:\\Gateway \xD0\x96\\kivstop.exe";
  platform::WideChar wide[platform::kMaxPath];
  EXPECT_EQ(platform::GetExecutablePathWide(wide, platform::kMaxPath), 24u);
  EXPECT_EQ(std::u16string(wide), u"C:\\Gateway \u0416\\kivstop.exe");
  // Cut to fit: the full capacity returned, the part kept zero-terminated.
  EXPECT_EQ(platform::GetExecutablePathWide(wide, 13), 13u);
  EXPECT_EQ(std::u16string(wide), u"C:\\Gateway \u0416");
  NextRow("the executable's path");

  // Narrowed, the script's path has a '?' for the letter, and widened back names no file.
  char ansi[platform::kMaxPath];
  EXPECT_EQ(
      platform::NarrowToCodePage(platform::kAnsiCodePage, kScriptWide.data(), kScriptWide.size(),
                                 ansi, platform::kMaxPath),
      std::strlen(kScriptAnsi));
  EXPECT_STREQ(ansi, kScriptAnsi);
  platform::WideChar widened[platform::kMaxPath];
  platform::WidenFromCodePage(ansi, std::strlen(ansi), widened, platform::kMaxPath);
  EXPECT_EQ(std::u16string(widened), kScriptNarrowed);

  struct Row {
    std::string logged;  // the call as the log has it
    std::function<bool()> reaches_the_file;
    bool reaches;
  };
  const Row rows[] = {
      {std::string("GetFileAttributesW ") + kScriptAnsi,
       [] {
         return platform::ReadFileAttributesWide(kScriptNarrowed.c_str()) !=
                platform::kInvalidFileAttributes;
       },
       false},
      {"GetFileAttributesW " + kScript,
       [] {
         return platform::ReadFileAttributesWide(kScriptWide.c_str()) !=
                platform::kInvalidFileAttributes;
       },
       true},
      {std::string("CreateFileW(read) ") + kScriptAnsi,
       [] { return Opened(platform::OpenFileForReadingWide(kScriptNarrowed.c_str())); }, false},
      {"CreateFileW(read) " + kScript,
       [] { return Opened(platform::OpenFileForReadingWide(kScriptWide.c_str())); }, true},
      // Opened for update, a file the path does not name would be made: none may be.
      {std::string("CreateFileW ") + kScriptAnsi,
       [] { return Opened(platform::OpenFileForUpdateWide(kScriptNarrowed.c_str())); }, false},
      {"CreateFileW " + kScript,
       [] { return Opened(platform::OpenFileForUpdateWide(kScriptWide.c_str())); }, true},
      {std::string("DeleteFileW ") + kScriptAnsi,
       [] {
         return platform::RemoveFileWide(kScriptNarrowed.c_str()) ==
                platform::RemoveResult::kRemoved;
       },
       false},
      {"DeleteFileW " + kScript,
       [] {
         return platform::RemoveFileWide(kScriptWide.c_str()) == platform::RemoveResult::kRemoved;
       },
       true},
  };
  for (const Row& row : rows) {
    sim::world().files[kScript] = "net start KivCore\r\n";
    EXPECT_EQ(row.reaches_the_file(), row.reaches) << row.logged;
    EXPECT_EQ(sim::world().calls.front(), row.logged);
    EXPECT_EQ(sim::world().files.count(kScriptAnsi), 0u) << row.logged;
    NextRow(row.logged);
  }

  // A '?' is no file's name: the delete of the narrowed path fails (ERROR_INVALID_NAME), it does
  // not find the file absent.
  sim::world().files[kScript] = "net start KivCore\r\n";
  EXPECT_EQ(platform::RemoveFileWide(kScriptNarrowed.c_str()), platform::RemoveResult::kFailed);
  EXPECT_EQ(sim::world().files.count(kScript), 1u);
  NextRow("the delete of the narrowed path");

  // A name beyond the Basic Multilingual Plane, or with a lone surrogate, is made and found again
  // by the wide calls under the same name.
  const std::pair<std::u16string, std::string> names[] = {
      {u"C:\\Gateway\\\U0001F600.BAT", "C:\\Gateway\\\xF0\x9F\x98\x80.BAT"},
      {std::u16string(u"C:\\Gateway\\\xD800") + u".BAT", "C:\\Gateway\\\xED\xA0\x80.BAT"},
  };
  for (const auto& [wide_name, utf8_name] : names) {
    EXPECT_TRUE(Opened(platform::OpenFileForUpdateWide(wide_name.c_str()))) << utf8_name;
    EXPECT_EQ(sim::world().files.count(utf8_name), 1u) << utf8_name;
    EXPECT_EQ(platform::RemoveFileWide(wide_name.c_str()), platform::RemoveResult::kRemoved);
  }
}

TEST_F(SimPlatformTest, WideTextNarrowsToTheCodePageWithAQuestionMarkForWhatItLacks) {
  struct Row {
    unsigned long code_page;
    std::u16string text;
    unsigned long capacity;
    std::string narrowed;
  };
  constexpr unsigned long kAnsi = platform::kAnsiCodePage;
  constexpr unsigned long kOem = sim::kOemCodePageNumber;
  constexpr unsigned long kUtf8 = sim::kUtf8CodePageNumber;
  const Row rows[] = {
      {kAnsi, u"Gateway \u0416", 64, "Gateway ?"},
      {kAnsi, u"\u20AC\u201A\u0192\u0178\u00A0\u00E9\u00FF", 64, "\x80\x82\x83\x9F\xA0\xE9\xFF"},
      {kAnsi, u"\u0081\u008D\u008F\u0090\u009D", 64, "\x81\x8D\x8F\x90\x9D"},  // undefined: as controls
      // No look-alikes: a control character it maps elsewhere, A with a macron, a fullwidth quote.
      {kAnsi, u"\u0080\u0100\uFF02", 64, "???"},
      {kAnsi, u"a\U0001F600b", 64, "a??b"},  // a '?' for each unit of a surrogate pair
      {kAnsi, u"a\U0001F600b", 3, "a"},      // whose two go together or not at all
      {kAnsi, std::u16string(u"a\xD800") + u"b\xDC00", 64, "a?b?"},  // lone surrogates
      {kAnsi, u"abc", 3, "ab"},  // cut, room left for the zero
      {kAnsi, u"abc", 1, ""},
      {1252, u"\u00E9\u20AC", 64, "\xE9\x80"},  // the ANSI code page by its number
      // The OEM code page: the same letters at other bytes, box drawing where 1252 has letters.
      {kOem, u"R\u00E9sum\u00E9 \u00C4\u00DF\u2500\u00A0", 64, "R\x82sum\x82 \x8E\xE1\xC4\xFF"},
      {kOem, u"\u20AC\u00C0\u0416", 64, "???"},  // what 1252 has and 437 lacks
      // UTF-8: every character its bytes, a lone surrogate U+FFFD's; a character whole or not at all.
      {kUtf8, u"\u00E9\u0416\U0001F600", 64, "\xC3\xA9\xD0\x96\xF0\x9F\x98\x80"},
      {kUtf8, std::u16string(u"a\xD800"), 64, "a\xEF\xBF\xBD"},
      {kUtf8, u"a\u0416", 3, "a"},
  };
  for (const Row& row : rows) {
    char buffer[64];
    std::memset(buffer, 'x', sizeof buffer);
    EXPECT_EQ(platform::NarrowToCodePage(row.code_page, row.text.data(), row.text.size(), buffer,
                                         row.capacity),
              row.narrowed.size())
        << row.narrowed;
    EXPECT_EQ(std::string(buffer), row.narrowed);
  }
  char untouched = 'x';
  EXPECT_EQ(platform::NarrowToCodePage(kAnsi, u"abc", 3, &untouched, 0), 0u);
  EXPECT_EQ(untouched, 'x');
}

TEST_F(SimPlatformTest, EightBitTextWidensThroughTheCodePageAndEveryByteComesBack) {
  struct Row {
    std::string text;
    unsigned long capacity;
    std::u16string widened;
  };
  const Row rows[] = {
      {"\x80\x8A\x9F\xA0\xFF", 64, u"\u20AC\u0160\u0178\u00A0\u00FF"},
      {"\x81\x8D\x8F\x90\x9D", 64, u"\u0081\u008D\u008F\u0090\u009D"},
      {"abc", 3, u"ab"},
      {"abc", 1, u""},
  };
  for (const Row& row : rows) {
    platform::WideChar buffer[64];
    EXPECT_EQ(platform::WidenFromCodePage(row.text.data(), row.text.size(), buffer, row.capacity),
              row.widened.size());
    EXPECT_EQ(std::u16string(buffer), row.widened);
  }

  // Windows-1252 maps each byte to a character of its own: none is lost on the way back.
  std::string every_byte;
  for (int byte = 1; byte < 256; ++byte) every_byte += static_cast<char>(byte);
  platform::WideChar wide[256];
  char back[256];
  const unsigned long units = platform::WidenFromCodePage(every_byte.data(), 255, wide, 256);
  ASSERT_EQ(units, 255u);
  EXPECT_EQ(platform::NarrowToCodePage(platform::kAnsiCodePage, wide, units, back, 256), 255u);
  EXPECT_EQ(std::string(back), every_byte);
}

enum class Kind { kOpenForUpdate, kOpenToRead, kWrite, kRead };

// Makes `calls` calls of the kind on the script, each of `size` bytes where it moves bytes.
// Returns what each gave: 1 for an open that succeeded, the count for a write or read, -1 for a
// call that failed. The bytes moved go to *moved.
std::vector<long> MakeCalls(Kind kind, std::size_t calls, unsigned long size, std::string* moved) {
  const char16_t* const path = u"C:\\Gateway\\kivstop.BAT";
  const std::string bytes = "0123456789";
  std::vector<long> outcomes;
  const platform::FileHandle for_update =
      kind == Kind::kWrite ? platform::OpenFileForUpdateWide(path) : nullptr;
  if (for_update != nullptr) platform::SeekFromFileEnd(for_update, 0);
  const platform::FileHandle to_read =
      kind == Kind::kRead ? platform::OpenFileForReadingWide(path) : nullptr;
  for (std::size_t i = 0; i < calls; ++i) {
    unsigned long count = 0;
    bool ok = false;
    switch (kind) {
      case Kind::kOpenForUpdate:
        ok = Opened(platform::OpenFileForUpdateWide(path));
        break;
      case Kind::kOpenToRead:
        ok = Opened(platform::OpenFileForReadingWide(path));
        break;
      case Kind::kWrite:
        ok = platform::WriteFileBytes(for_update, bytes.data(), size, &count);
        moved->append(bytes, 0, count);
        break;
      case Kind::kRead: {
        char buffer[16];
        ok = platform::ReadFileBytes(to_read, buffer, size, &count);
        moved->append(buffer, count);
        break;
      }
    }
    const bool moves_bytes = kind == Kind::kWrite || kind == Kind::kRead;
    outcomes.push_back(!ok ? -1 : moves_bytes ? static_cast<long>(count) : 1);
  }
  if (for_update != nullptr) platform::CloseFile(for_update);
  if (to_read != nullptr) platform::CloseFile(to_read);
  return outcomes;
}

sim::FileFaults Fault(int sim::FileFaults::*nth_call, int nth) {
  sim::FileFaults faults;
  faults.*nth_call = nth;
  return faults;
}

sim::FileFaults Short(unsigned long sim::FileFaults::*short_by, unsigned long by,
                      int sim::FileFaults::*nth_call, int nth) {
  sim::FileFaults faults = Fault(nth_call, nth);
  faults.*short_by = by;
  return faults;
}

TEST_F(SimPlatformTest, AFaultOfOneCallHitsThatCallAloneAndAShortOneSaysHowShort) {
  using F = sim::FileFaults;
  struct Row {
    const char* what;
    Kind kind;
    sim::FileFaults faults;
    unsigned long size;
    std::vector<long> outcomes;
  };
  // The script holds ten bytes to read; writes go to its end.
  const Row rows[] = {
      {"the 3rd open for update",
       Kind::kOpenForUpdate,
       Fault(&F::failing_open, 3),
       0,
       {1, 1, -1, 1}},
      {"the 2nd open to read",
       Kind::kOpenToRead,
       Fault(&F::failing_open_to_read, 2),
       0,
       {1, -1, 1}},
      {"the 2nd write, which stores nothing",
       Kind::kWrite,
       Fault(&F::failing_write, 2),
       10,
       {10, -1, 10}},
      {"the 1st read", Kind::kRead, Fault(&F::failing_read, 1), 4, {-1, 4, 4, 2, 0}},
      {"the 2nd write, 3 bytes short",
       Kind::kWrite,
       Short(&F::short_by, 3, &F::short_write, 2),
       10,
       {10, 7, 10}},
      {"every write, 3 bytes short",
       Kind::kWrite,
       Short(&F::short_by, 3, &F::short_write, 0),
       10,
       {7, 7}},
      {"the 1st read, 3 bytes short of the 4 there",
       Kind::kRead,
       Short(&F::read_short_by, 3, &F::short_read, 1),
       4,
       {1, 4, 4, 1, 0}},
      {"the 2nd read, short by more than it could give: one byte",
       Kind::kRead,
       Short(&F::read_short_by, 9, &F::short_read, 2),
       4,
       {4, 1, 4, 1, 0}},
  };
  for (const Row& row : rows) {
    const std::string contents = "abcdefghij";
    sim::world().files["C:\\Gateway\\kivstop.BAT"] = contents;
    sim::world().file_faults["C:\\Gateway\\kivstop.BAT"] = row.faults;
    std::string moved;
    EXPECT_EQ(MakeCalls(row.kind, row.outcomes.size(), row.size, &moved), row.outcomes) << row.what;
    // What a call said it moved is what moved, in order.
    if (row.kind == Kind::kWrite) {
      EXPECT_EQ(sim::world().files["C:\\Gateway\\kivstop.BAT"], contents + moved) << row.what;
    }
    if (row.kind == Kind::kRead) {
      EXPECT_EQ(moved, contents) << row.what;
    }
    NextRow(row.what);
  }
}

TEST_F(SimPlatformTest, WideEventStringsAndRegistryStringsKeepTheirCharacters) {
  const std::u16string path = u"C:\\Gateway \u0416\\kivstop.exe";
  const platform::WideChar* const strings[] = {path.c_str()};
  const platform::EventSourceHandle source = platform::OpenEventSource("kivstop");
  EXPECT_TRUE(
      platform::ReportEventStringsWide(source, platform::kEventInformation, 1000, nullptr, strings, 1));
  platform::CloseEventSource(source);
  ASSERT_EQ(sim::world().events.size(), 1u);
  EXPECT_EQ(sim::world().events[0].strings,
            std::vector<std::string>{"C:\\Gateway \xD0\x96\\kivstop.exe"});
  EXPECT_EQ(sim::CountCalls("ReportEventW 1000"), 1);

  // The registry keeps strings in UTF-16: the W call reads what it wrote as it was, and a string
  // another program wrote with the 8-bit call widened through the code page.
  sim::world().registry["SOFTWARE\\Kiv"]["Narrow"] = {platform::kRegistryString,
                                                      std::string("\x80 kivstop", 10)};
  const platform::RegistryKey key = platform::CreateMachineKeyToWrite("SOFTWARE\\Kiv");
  EXPECT_TRUE(platform::WriteRegistryValueWide(key, "Wide", platform::kRegistryString, path.c_str(),
                                               (path.size() + 1) * 2));
  struct Row {
    const char* name;
    std::string read;
  };
  const std::u16string euro = u"\u20AC kivstop";
  const Row rows[] = {
      {"Wide", std::string(reinterpret_cast<const char*>(path.c_str()), (path.size() + 1) * 2)},
      {"Narrow", std::string(reinterpret_cast<const char*>(euro.c_str()), (euro.size() + 1) * 2)},
  };
  for (const Row& row : rows) {
    char data[128];
    unsigned long type = 0;
    unsigned long size = sizeof data;
    EXPECT_TRUE(platform::ReadRegistryValueWide(key, row.name, &type, data, &size)) << row.name;
    EXPECT_EQ(type, platform::kRegistryString);
    EXPECT_EQ(std::string(data, size), row.read) << row.name;
  }
  // A buffer too small for the string: the call fails (ERROR_MORE_DATA).
  char small[4];
  unsigned long type = 0;
  unsigned long size = sizeof small;
  EXPECT_FALSE(platform::ReadRegistryValueWide(key, "Wide", &type, small, &size));
  platform::CloseRegistryKey(key);
  EXPECT_TRUE(sim::world().registry["SOFTWARE\\Kiv"]["Wide"].wide);
  EXPECT_EQ(sim::world().registry["SOFTWARE\\Kiv"]["Wide"].data,
            "C:\\Gateway \xD0\x96\\kivstop.exe" + std::string(1, '\0'));
}

// Links and oplocks as Windows has them: a listing shows a file link with the reparse attribute;
// an open relative to a held folder opens the link itself, never where it leads; an open for
// writing of a file under an oplock no one gives up completes at once only where it asked to
// (STATUS_OPLOCK_BREAK_IN_PROGRESS), and otherwise never returns.
TEST_F(SimPlatformTest, ALinkOpensAsItselfAndAnOplockHoldsUpEveryOpenThatWaitsForIt) {
  const unsigned long agent = sim::AddProcess("C:\\Tools\\agent.exe", 7001);
  sim::world().files["C:\\Outside\\held.dll"] = "MZ";
  sim::world().file_uses["C:\\Outside\\held.dll"].push_back({agent, false, 1, false});
  sim::world().file_links["C:\\Kiv\\hook.dll"] = "C:\\Outside\\held.dll";
  sim::world().files["C:\\Kiv\\locked.dll"] = "MZ";
  sim::world().file_uses["C:\\Kiv\\locked.dll"].push_back({agent, false, 7, true});

  platform::FolderEntry entry = {};
  const platform::FindHandle find = platform::FindFirstEntryWide(u"C:\\Kiv\\*", &entry);
  ASSERT_NE(find, nullptr);
  unsigned long link_attributes = 0;
  do {
    if (std::u16string(entry.name) == u"hook.dll") link_attributes = entry.attributes;
  } while (platform::FindNextEntryWide(find, &entry));
  platform::CloseFind(find);
  EXPECT_NE(link_attributes & platform::kFileAttributeReparsePoint, 0u);

  unsigned long error = 0;
  const platform::FileHandle folder = platform::OpenFolderToWalk(u"C:\\Kiv", &error);
  ASSERT_NE(folder, nullptr);
  // Opened as itself: its attributes say so, its final path is its own, and no one holds it.
  const platform::FileHandle link = platform::OpenFileInFolderToLook(folder, u"hook.dll", &error);
  ASSERT_NE(link, nullptr);
  unsigned long attributes = 0;
  ASSERT_TRUE(platform::ReadOpenFileAttributes(link, &attributes));
  EXPECT_NE(attributes & platform::kFileAttributeReparsePoint, 0u);
  platform::WideChar final_path[64] = {};
  EXPECT_EQ(std::u16string(final_path, platform::OpenFileFinalPath(link, final_path, 64)),
            u"\\\\?\\C:\\Kiv\\hook.dll");
  bool breaking = true;
  EXPECT_TRUE(Opened(platform::ReopenFileToProbe(link, &error, &breaking)));
  EXPECT_FALSE(breaking);
  platform::CloseFile(link);
  const platform::FileHandle locked = platform::OpenFileInFolderToLook(folder, u"locked.dll", &error);
  ASSERT_NE(locked, nullptr);
  EXPECT_TRUE(Opened(platform::ReopenFileToProbe(locked, &error, &breaking)));
  EXPECT_TRUE(breaking);
  platform::CloseFile(locked);
  EXPECT_EQ(platform::OpenFileInFolderToLook(folder, u"..", &error), nullptr);
  ASSERT_EQ(sim::world().misuse.size(), 1u);
  sim::world().misuse.clear();
  // As Wine: the listing shows no reparse attribute, and the open follows the link, as its final
  // path says; where it leads, the holder refuses the write.
  sim::world().links_followed = true;
  const platform::FindHandle again = platform::FindFirstEntryWide(u"C:\\Kiv\\*", &entry);
  ASSERT_NE(again, nullptr);
  do {
    if (std::u16string(entry.name) == u"hook.dll") link_attributes = entry.attributes;
  } while (platform::FindNextEntryWide(again, &entry));
  platform::CloseFind(again);
  EXPECT_EQ(link_attributes & platform::kFileAttributeReparsePoint, 0u);
  const platform::FileHandle followed = platform::OpenFileInFolderToLook(folder, u"hook.dll", &error);
  ASSERT_NE(followed, nullptr);
  EXPECT_EQ(std::u16string(final_path, platform::OpenFileFinalPath(followed, final_path, 64)),
            u"\\\\?\\C:\\Outside\\held.dll");
  EXPECT_EQ(platform::ReopenFileToProbe(followed, &error, &breaking), nullptr);
  EXPECT_EQ(error, platform::kErrorSharingViolation);
  platform::CloseFile(followed);
  platform::CloseFile(folder);

  EXPECT_THROW((void)platform::OpenFileForReadingWide(u"C:\\Kiv\\locked.dll"), sim::Interrupted);
  ASSERT_EQ(sim::world().misuse.size(), 1u);
  EXPECT_NE(sim::world().misuse[0].find("waits for ever"), std::string::npos);
  sim::world().misuse.clear();
}

TEST_F(SimPlatformTest, AWaitThatFailsLeavesTheMutexUnowned) {
  sim::world().mutexes["Global\\KivstopGatewayShutdown"].wait_fails = true;
  unsigned long error = 0;
  const platform::MutexHandle mutex =
      platform::CreateNamedMutex("Global\\KivstopGatewayShutdown", &error);
  ASSERT_NE(mutex, nullptr);
  EXPECT_EQ(platform::WaitForMutex(mutex, 0), platform::kWaitFailed);
  EXPECT_EQ(sim::world().mutexes["Global\\KivstopGatewayShutdown"].owned, 0);
  platform::CloseMutex(mutex);
}

TEST_F(SimPlatformTest, AServiceMayBeStartedAgainRightAfterAQueryFindsItStopped) {
  sim::Service& media = sim::Install("KivMedia", platform::kServiceRunning);
  media.restarted_after_stopped_queries = 1;
  media.restarted_state = sim::kStartPending;
  unsigned long error = 0;
  const platform::ServiceHandle manager = platform::OpenServiceManager(platform::kManagerAllAccess);
  const platform::ServiceHandle service =
      platform::OpenNamedService(manager, "KivMedia", platform::kServiceAllAccess, &error);
  ASSERT_NE(service, nullptr);
  ASSERT_TRUE(platform::SendServiceControl(service, platform::kControlStop, &error));

  // No time passes: the query that finds it stopped is the last to.
  unsigned long states[3] = {};
  for (unsigned long& state : states) EXPECT_TRUE(platform::QueryServiceState(service, &state));
  EXPECT_EQ(states[0], platform::kServiceStopped);
  EXPECT_EQ(states[1], sim::kStartPending);
  EXPECT_EQ(states[2], sim::kStartPending);
  EXPECT_EQ(sim::world().now_ms, 0);
  platform::ReleaseServiceHandle(service);
  platform::ReleaseServiceHandle(manager);
}

TEST_F(SimPlatformTest, AControlReturnsOnlyOnceTheServicesHandlerHasAnswered) {
  sim::Install("KivCore", platform::kServiceRunning).control_answer_ms = 7000;
  unsigned long error = 0;
  const platform::ServiceHandle manager = platform::OpenServiceManager(platform::kManagerAllAccess);
  const platform::ServiceHandle service =
      platform::OpenNamedService(manager, "KivCore", platform::kServiceAllAccess, &error);
  ASSERT_NE(service, nullptr);

  EXPECT_TRUE(platform::SendServiceControl(service, platform::kControlStop, &error));

  EXPECT_EQ(sim::world().now_ms, 7000);
  unsigned long state = 0;
  EXPECT_TRUE(platform::QueryServiceState(service, &state));
  EXPECT_EQ(state, platform::kServiceStopped);  // stopped from the moment it took the control
  platform::ReleaseServiceHandle(service);
  platform::ReleaseServiceHandle(manager);
}

// The processes: kivstop's rights to open them, to wait on them, to read their programs.
constexpr unsigned long kWaitAndRead =
    platform::kProcessSynchronize | platform::kProcessQueryLimited;

std::string ProgramPath(platform::ProcessHandle process, unsigned long capacity = 260) {
  std::u16string path(capacity, u'x');
  const unsigned long length = platform::ProcessProgramPath(process, &path[0], capacity);
  return length == 0 ? "(unreadable)" : sim::Utf8(path.substr(0, length));
}

// Opens the named service for the length of one test, and closes it after.
struct OpenService {
  explicit OpenService(const char* name) {
    manager = platform::OpenServiceManager(platform::kManagerAllAccess);
    unsigned long error = 0;
    service = platform::OpenNamedService(manager, name, platform::kServiceAllAccess, &error);
  }
  ~OpenService() {
    if (service != nullptr) platform::ReleaseServiceHandle(service);
    platform::ReleaseServiceHandle(manager);
  }
  unsigned long Pid() const {
    unsigned long state = 0;
    unsigned long pid = 99;
    unsigned long type = 0;
    EXPECT_TRUE(platform::QueryServiceProcess(service, &state, &pid, &type));
    return pid;
  }
  platform::ServiceHandle manager = nullptr;
  platform::ServiceHandle service = nullptr;
};

TEST_F(SimPlatformTest, AProcessEndsWhenItsLastWindowOrItsServiceIsGoneAndItHasLingered) {
  struct Row {
    const char* what;
    // Builds the world; returns the process waited on.
    std::function<unsigned long()> build;
    // What ends the process's windows or its service, at 0 ms.
    std::function<void()> act;
    unsigned long wait;  // the result of a wait of 30 s opened before the act
    long long now_ms;    // the clock when the wait returns
  };
  const auto close = [](std::size_t window) {
    return [window] {
      unsigned long error = 0;
      platform::SendMessageBounded(sim::HandleOf(window), platform::kMessageClose, 0, 0, 0, 5000,
                                   &error);
    };
  };
  const auto stop = [] {
    OpenService core("KivCore");
    unsigned long error = 0;
    EXPECT_TRUE(platform::SendServiceControl(core.service, platform::kControlStop, &error));
  };
  const Row rows[] = {
      {"a window that closes at once, its program 2.5 s later",
       [] {
         sim::ProcessOf(sim::AddWindow("Kiv Console", sim::WindowBehaviour::kClosesOnClose))
             .lingers_ms = 2500;
         return sim::ProcessOf(0).id;
       },
       close(0), platform::kWaitObject0, 2500},
      {"a window that saves its work for 4 s, its program 1 s later",
       [] {
         const std::size_t w =
             sim::AddWindow("Kiv Console", sim::WindowBehaviour::kClosesAfterDelay);
         sim::world().windows[w].close_delay_ms = 4000;
         sim::ProcessOf(w).lingers_ms = 1000;
         return sim::ProcessOf(w).id;
       },
       close(0), platform::kWaitObject0, 5000},
      {"one of the program's two windows closed",
       [] {
         const unsigned long id =
             sim::ProcessOf(sim::AddWindow("Kiv Console", sim::WindowBehaviour::kClosesOnClose)).id;
         sim::AddWindow("Kiv Monitor", sim::WindowBehaviour::kIgnoresEverything, id);
         return id;
       },
       close(0), platform::kWaitTimeout, 30000},
      {"a program that lives on without windows",
       [] {
         sim::ProcessOf(sim::AddWindow("Kiv Console", sim::WindowBehaviour::kClosesOnClose))
             .lingers_ms = -1;
         return sim::ProcessOf(0).id;
       },
       close(0), platform::kWaitTimeout, 30000},
      {"a program that ends by itself at 7 s, its window with it",
       [] {
         sim::ProcessOf(sim::AddWindow("Kiv Console", sim::WindowBehaviour::kIgnoresEverything))
             .exits_at_ms = 7000;
         return sim::ProcessOf(0).id;
       },
       close(0), platform::kWaitObject0, 7000},
      {"a service 3 s in stopping, its program 2 s more",
       [] {
         sim::Install("KivCore", platform::kServiceRunning).stop_delay_ms = 3000;
         sim::ServiceProcess("KivCore").lingers_ms = 2000;
         return sim::ServiceProcess("KivCore").id;
       },
       stop, platform::kWaitObject0, 5000},
      {"a service that never stops",
       [] {
         sim::Install("KivCore", platform::kServiceRunning).stop_delay_ms = sim::kNeverStops;
         return sim::ServiceProcess("KivCore").id;
       },
       stop, platform::kWaitTimeout, 30000},
      {"a shared host that still has a service running",
       [] {
         for (const char* name : {"KivCore", "KivMedia"}) {
           sim::Service& s = sim::Install(name, platform::kServiceRunning);
           s.type = platform::kServiceShareProcess;
           s.command_line = "C:\\Windows\\System32\\svchost.exe -k kiv";
         }
         EXPECT_EQ(sim::ServiceProcess("KivCore").id, sim::ServiceProcess("KivMedia").id);
         EXPECT_EQ(sim::ServiceProcess("KivCore").program, "C:\\Windows\\System32\\svchost.exe");
         return sim::ServiceProcess("KivCore").id;
       },
       stop, platform::kWaitTimeout, 30000},
  };
  for (const Row& row : rows) {
    const unsigned long id = row.build();
    unsigned long error = 0;
    const platform::ProcessHandle process = platform::OpenProcessById(id, kWaitAndRead, &error);
    ASSERT_NE(process, nullptr) << row.what;
    row.act();
    EXPECT_EQ(platform::WaitForProcessEnd(process, 30000), row.wait) << row.what;
    EXPECT_EQ(sim::world().now_ms, row.now_ms) << row.what;
    // Ended, it is waited on at once; running, it is not found among the running processes.
    const bool ended = row.wait == platform::kWaitObject0;
    EXPECT_EQ(platform::WaitForProcessEnd(process, 1000),
              ended ? platform::kWaitObject0 : platform::kWaitTimeout)
        << row.what;
    EXPECT_EQ(sim::world().now_ms, row.now_ms + (ended ? 0 : 1000)) << row.what;
    const platform::ProcessHandle again = platform::OpenProcessById(id, kWaitAndRead, &error);
    EXPECT_EQ(again == nullptr, ended) << row.what;
    if (again != nullptr) platform::CloseProcess(again);
    platform::CloseProcess(process);
    NextRow(row.what);
  }

  // A wait is cut short where the run is; a program's windows end with it.
  sim::ProcessOf(sim::AddWindow("Kiv Console", sim::WindowBehaviour::kIgnoresEverything))
      .exits_at_ms = 9000;
  sim::world().interrupt_at_ms = 4000;
  unsigned long error = 0;
  const platform::ProcessHandle process =
      platform::OpenProcessById(sim::ProcessOf(0).id, kWaitAndRead, &error);
  EXPECT_EQ(platform::WaitForProcessEnd(process, 3000), platform::kWaitTimeout);
  EXPECT_TRUE(platform::WindowExists(sim::HandleOf(0)));
  EXPECT_THROW(platform::WaitForProcessEnd(process, 30000), sim::Interrupted);
  EXPECT_FALSE(platform::WindowExists(sim::HandleOf(0)));
  EXPECT_EQ(platform::WindowProcessId(sim::HandleOf(0)), 0u);
  platform::CloseProcess(process);
}

TEST_F(SimPlatformTest, AHandleKeepsItsEndedProcessReadableAndItsIdFromBeingGivenAgain) {
  const std::size_t window = sim::AddWindow("Kiv Console", sim::WindowBehaviour::kClosesOnClose);
  const unsigned long id = sim::ProcessOf(window).id;
  EXPECT_EQ(platform::WindowProcessId(sim::HandleOf(window)), id);
  unsigned long error = 0;
  const platform::ProcessHandle process = platform::OpenProcessById(id, kWaitAndRead, &error);
  ASSERT_NE(process, nullptr);
  platform::SendMessageBounded(sim::HandleOf(window), platform::kMessageClose, 0, 0, 0, 5000,
                               &error);

  // Gone: its id opens nothing, names no window's process, is not among the running ones; yet
  // the handle waits on it and reads its program.
  EXPECT_EQ(platform::OpenProcessById(id, kWaitAndRead, &error), nullptr);
  EXPECT_EQ(error, platform::kErrorInvalidParameter);
  EXPECT_EQ(platform::WindowProcessId(sim::HandleOf(window)), 0u);
  unsigned long session = 0;
  EXPECT_FALSE(platform::ProcessSession(id, &session));
  std::vector<unsigned long> running;
  ASSERT_TRUE(platform::EnumerateProcesses(
      [](unsigned long each, unsigned long, std::intptr_t into) {
        reinterpret_cast<std::vector<unsigned long>*>(into)->push_back(each);
      },
      reinterpret_cast<std::intptr_t>(&running)));
  EXPECT_EQ(running, (std::vector<unsigned long>{0, 4, 640, 3012, sim::world().own_process_id}));
  EXPECT_EQ(platform::WaitForProcessEnd(process, 30000), platform::kWaitObject0);
  EXPECT_EQ(sim::world().now_ms, 0);
  EXPECT_EQ(ProgramPath(process), "C:\\Program Files\\Kiv\\window0.exe");
  EXPECT_EQ(ProgramPath(process, 32), "(unreadable)");  // no room for its zero
  EXPECT_THROW(sim::AddProcess("C:\\Program Files\\Kiv\\KivAgent.exe", id), std::logic_error);

  // Closed, the id may be another process's, which is the one it opens.
  platform::CloseProcess(process);
  EXPECT_EQ(sim::AddProcess("C:\\Program Files\\Kiv\\KivAgent.exe", id), id);
  const platform::ProcessHandle other = platform::OpenProcessById(id, kWaitAndRead, &error);
  EXPECT_EQ(ProgramPath(other), "C:\\Program Files\\Kiv\\KivAgent.exe");
  EXPECT_EQ(platform::WaitForProcessEnd(other, 500), platform::kWaitTimeout);
  EXPECT_EQ(sim::world().now_ms, 500);
  platform::CloseProcess(other);

  // Misuse is caught: a handle closed twice, used after it was closed, or left open.
  platform::CloseProcess(other);
  EXPECT_EQ(platform::WaitForProcessEnd(other, 0), platform::kWaitFailed);
  EXPECT_EQ(ProgramPath(other), "(unreadable)");
  EXPECT_EQ(sim::world().misuse.size(), 3u);
  platform::OpenProcessById(id, kWaitAndRead, &error);
  EXPECT_EQ(sim::world().open_handles, 1);
  sim::world().misuse.clear();
  sim::world().open_handles = 0;
}

TEST_F(SimPlatformTest, OpenProcessRefusesAndAHandleAnswersOnlyWhatItsRightsAllow) {
  struct Row {
    const char* what;
    std::function<unsigned long()> build;  // returns the id opened
    unsigned long access;
    unsigned long error;  // 0: it opens
    std::string path;     // as the handle reads it
    unsigned long wait;   // a wait of no time
    long long started;    // the clock's moment GetProcessTimes gives (kUnread: it fails)
  };
  constexpr long long kUnread = -1000000000;
  const auto agent = [] { return sim::AddProcess("C:\\Program Files\\Kiv\\KivAgent.exe"); };
  const Row rows[] = {
      {"a running program", agent, kWaitAndRead, 0, "C:\\Program Files\\Kiv\\KivAgent.exe",
       platform::kWaitTimeout, 0},
      {"no process of that id", [] { return 5004ul; }, kWaitAndRead,
       platform::kErrorInvalidParameter, "", 0, kUnread},
      {"the idle process", [] { return 0ul; }, kWaitAndRead, platform::kErrorInvalidParameter, "",
       0, kUnread},
      {"System", [] { return 4ul; }, platform::kProcessQueryLimited, platform::kErrorAccessDenied,
       "", 0, kUnread},
      {"a program of a higher integrity level",
       [=] {
         const unsigned long id = agent();
         sim::ProcessById(id).open_error = platform::kErrorAccessDenied;
         return id;
       },
       kWaitAndRead, platform::kErrorAccessDenied, "", 0, kUnread},
      {"a program that lets the run look at it but not wait on it, asked for both",
       [=] {
         const unsigned long id = agent();
         sim::ProcessById(id).refused_access = platform::kProcessSynchronize;
         return id;
       },
       kWaitAndRead, platform::kErrorAccessDenied, "", 0, kUnread},
      {"the same, asked only to look",
       [=] {
         const unsigned long id = agent();
         sim::ProcessById(id).refused_access = platform::kProcessSynchronize;
         return id;
       },
       platform::kProcessQueryLimited, 0, "C:\\Program Files\\Kiv\\KivAgent.exe",
       platform::kWaitFailed, 0},
      {"the limited right, before Windows Vista",
       [=] {
         sim::world().before_vista = true;
         return agent();
       },
       kWaitAndRead, platform::kErrorAccessDenied, "", 0, kUnread},
      {"the full right, before Windows Vista: no call reads the path, the start is read",
       [=] {
         sim::world().before_vista = true;
         return agent();
       },
       platform::kProcessSynchronize | platform::kProcessQueryInformation, 0, "(unreadable)",
       platform::kWaitTimeout, 0},
      {"no right to query", agent, platform::kProcessSynchronize, 0, "(unreadable)",
       platform::kWaitTimeout, kUnread},
      {"no right to wait", agent, platform::kProcessQueryLimited, 0,
       "C:\\Program Files\\Kiv\\KivAgent.exe", platform::kWaitFailed, 0},
      {"kivstop itself, its program the executable's path, started before the run's clock",
       [] {
         sim::world().executable_path = "D:\\Tools\\kivstop.exe";
         return sim::world().own_process_id;
       },
       kWaitAndRead, 0, "D:\\Tools\\kivstop.exe", platform::kWaitTimeout, -100},
  };
  for (const Row& row : rows) {
    const unsigned long id = row.build();
    unsigned long error = 0;
    const platform::ProcessHandle process = platform::OpenProcessById(id, row.access, &error);
    EXPECT_EQ(process == nullptr ? error : 0, row.error) << row.what;
    if (process != nullptr) {
      EXPECT_EQ(ProgramPath(process), row.path) << row.what;
      EXPECT_EQ(platform::WaitForProcessEnd(process, 0), row.wait) << row.what;
      std::uint64_t started = 0;
      const bool read = platform::ProcessStartTime(process, &started);
      EXPECT_EQ(read, row.started != kUnread) << row.what;
      if (read) {
        EXPECT_EQ(started, sim::CreationTimeAt(row.started)) << row.what;
      }
      platform::CloseProcess(process);
    }
    NextRow(row.what);
  }
}

TEST_F(SimPlatformTest, AServiceNamesItsProcessWhileItRunsAndANewOneWhenStartedAgain) {
  sim::Service& core = sim::Install("KivCore", platform::kServiceRunning);
  core.stop_delay_ms = 1000;
  core.restarted_after_ms = 2000;
  OpenService service("KivCore");
  ASSERT_NE(service.service, nullptr);
  unsigned long state = 0;
  unsigned long first = 0;
  unsigned long type = 0;
  ASSERT_TRUE(platform::QueryServiceProcess(service.service, &state, &first, &type));
  EXPECT_EQ(state, platform::kServiceRunning);
  EXPECT_EQ(type, platform::kServiceOwnProcess);
  platform::WideChar command[300];
  EXPECT_EQ(sim::Utf8(std::u16string(command,
                                     platform::ServiceCommandLine(service.service, command, 300))),
            "\"C:\\Program Files\\Kiv\\KivCore.exe\"");
  EXPECT_EQ(platform::ServiceCommandLine(service.service, command, 30), 0u);  // does not fit
  unsigned long session = 9;
  EXPECT_TRUE(platform::ProcessSession(first, &session));
  EXPECT_EQ(session, 0u);
  unsigned long error = 0;
  const platform::ProcessHandle process = platform::OpenProcessById(first, kWaitAndRead, &error);
  EXPECT_EQ(ProgramPath(process), "C:\\Program Files\\Kiv\\KivCore.exe");

  ASSERT_TRUE(platform::SendServiceControl(service.service, platform::kControlStop, &error));
  EXPECT_EQ(service.Pid(), first);  // stopping, still in its process
  EXPECT_EQ(platform::WaitForProcessEnd(process, 30000), platform::kWaitObject0);
  EXPECT_EQ(sim::world().now_ms, 1000);
  EXPECT_EQ(service.Pid(), 0u);  // stopped: no process
  platform::SleepMilliseconds(2000);
  const unsigned long second = service.Pid();
  EXPECT_NE(second, 0u);
  EXPECT_NE(second, first);
  EXPECT_EQ(sim::ProcessById(second).started_at_ms, 3000);
  platform::CloseProcess(process);

  // Started again by a watcher right after a query finds it stopped: that query has no process,
  // the next a new one.
  ASSERT_TRUE(platform::SendServiceControl(service.service, platform::kControlStop, &error));
  core.restarted_after_ms = -1;
  core.restarted_after_stopped_queries = core.stopped_queries + 1;
  platform::SleepMilliseconds(1000);
  EXPECT_EQ(service.Pid(), 0u);
  const unsigned long third = service.Pid();
  EXPECT_NE(third, 0u);
  EXPECT_NE(third, second);
  EXPECT_EQ(platform::OpenProcessById(second, kWaitAndRead, &error), nullptr);
}

TEST_F(SimPlatformTest, TheTickCountWrapsAndTheSystemsFactsFailWhereToldTo) {
  sim::world().tick_offset = 0xFFFFFFFFull - 99;
  const unsigned long before = platform::TickCount();
  platform::SleepMilliseconds(300);
  const unsigned long after = platform::TickCount();
  EXPECT_EQ(before, 0xFFFFFF9Cul);
  EXPECT_EQ(after, 200u);

  platform::WideChar folder[16];
  EXPECT_EQ(platform::WindowsFolder(folder, 16), 10u);
  EXPECT_EQ(std::u16string(folder), u"C:\\Windows");
  EXPECT_EQ(platform::WindowsFolder(folder, 10), 0u);  // no room for its zero
  bool visible = false;
  EXPECT_TRUE(platform::WindowStationVisible(&visible));
  EXPECT_TRUE(visible);
  sim::world().windows_folder_unreadable = true;
  sim::world().window_station_unreadable = true;
  sim::world().process_list_fails = true;
  EXPECT_EQ(platform::WindowsFolder(folder, 16), 0u);
  EXPECT_FALSE(platform::WindowStationVisible(&visible));
  EXPECT_FALSE(platform::EnumerateProcesses([](unsigned long, unsigned long, std::intptr_t) {}, 0));
}

TEST_F(SimPlatformTest, CallsThatWaitForNothingStillMoveTheClockInALoopThatNeverSleeps) {
  struct Row {
    const char* what;
    // Made again and again at one moment, on KivCore and on its process.
    void (*call)(platform::ServiceHandle service, platform::ProcessHandle process);
  };
  const Row rows[] = {
      {"a stop control the service answers at once",
       [](platform::ServiceHandle service, platform::ProcessHandle) {
         unsigned long error = 0;
         platform::SendServiceControl(service, platform::kControlStop, &error);
       }},
      {"a wait given no time on a process that runs",
       [](platform::ServiceHandle, platform::ProcessHandle process) {
         EXPECT_EQ(platform::WaitForProcessEnd(process, 0), platform::kWaitTimeout);
       }},
  };
  for (const Row& row : rows) {
    sim::Install("KivCore", platform::kServiceRunning).stop_delay_ms = sim::kNeverStops;
    {
      const OpenService core("KivCore");
      unsigned long error = 0;
      const platform::ProcessHandle process = platform::OpenProcessById(
          sim::ServiceProcess("KivCore").id, platform::kProcessSynchronize, &error);
      // As many as a loop that sleeps makes between two of its sleeps take no time...
      for (int i = 0; i < 1000; ++i) row.call(core.service, process);
      EXPECT_EQ(sim::world().now_ms, 0) << row.what;
      EXPECT_TRUE(sim::world().misuse.empty()) << row.what;
      // ...but a loop that forgot its sleep sees the tick count move, and ends on its bound.
      const unsigned long start = platform::TickCount();
      int calls = 0;
      while (platform::TickCount() - start < 30000 && calls < 1000000) {
        row.call(core.service, process);
        ++calls;
      }
      EXPECT_EQ(calls, 30000) << row.what;
      platform::CloseProcess(process);
    }
    ASSERT_EQ(sim::world().misuse.size(), 1u) << row.what;
    EXPECT_NE(sim::world().misuse[0].find("a loop that never waits"), std::string::npos)
        << row.what;
    sim::world().misuse.clear();  // named, as the fixture would have named it
    NextRow(row.what);
  }
}

// RmGetList as documented: where the room given is too small, ERROR_MORE_DATA, the count it needs,
// and nothing filled in; a shared host is listed once for each of its services, each entry with
// the process's start as GetProcessTimes gives it.
TEST_F(SimPlatformTest, RestartManagersListIsAllOrNothingWithTheCountItNeeds) {
  const unsigned long agent = sim::AddProcess("C:\\Tools\\agent.exe");
  const unsigned long host = sim::AddProcess("C:\\Windows\\System32\\svchost.exe");
  sim::ProcessById(host).restart_service = "Dnscache";
  sim::ProcessById(host).restart_more_services = {"CryptSvc"};
  for (const unsigned long id : {agent, host}) {
    sim::world().files["C:\\Kiv\\a.dll"] = "MZ";
    sim::world().file_uses["C:\\Kiv\\a.dll"].push_back(sim::FileUse{id, true, 7});
  }
  unsigned long session = 0;
  ASSERT_EQ(platform::StartRestartSession(&session), 0u);
  const platform::WideChar* paths[] = {u"C:\\Kiv\\a.dll"};
  ASSERT_EQ(platform::RegisterRestartFiles(session, paths, 1), 0u);
  static platform::RestartHolder holders[3];
  holders[0].process_id = 4242;
  unsigned count = 99;
  unsigned needed = 0;
  EXPECT_EQ(platform::ListRestartHolders(session, holders, 2, &count, &needed),
            platform::kErrorMoreData);
  EXPECT_EQ(needed, 3u);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(holders[0].process_id, 4242u);  // nothing filled in
  EXPECT_EQ(platform::ListRestartHolders(session, holders, 3, &count, &needed), 0u);
  EXPECT_EQ(needed, 3u);
  ASSERT_EQ(count, 3u);
  EXPECT_EQ(holders[0].process_id, agent);
  EXPECT_EQ(holders[1].process_id, host);
  EXPECT_EQ(holders[2].process_id, host);
  EXPECT_EQ(std::u16string(holders[2].service), u"CryptSvc");
  EXPECT_EQ(holders[1].started, sim::CreationTimeAt(sim::ProcessById(host).started_at_ms));
  platform::EndRestartSession(session);
}

}  // namespace

namespace {

// GetDriveTypeW answers for a root alone, as Windows does: a drive letter's as the world sets it (a
// letter with no drive has no root), a share's root as remote, and any other path (a folder below a
// root, a root without its backslash, a device path) as no root. A folder stands wherever something
// lies below it, as a program a process runs from does, and can be opened and read.
TEST_F(SimPlatformTest, DrivesAnswerForTheirRootsAndAFolderStandsWhereSomethingLiesInIt) {
  sim::world().drive_types['Z'] = platform::kDriveRemote;
  const std::pair<std::u16string, unsigned> roots[] = {
      {u"C:\\", platform::kDriveFixed},
      {u"c:\\", platform::kDriveFixed},
      {u"Z:\\", platform::kDriveRemote},
      {u"Q:\\", platform::kDriveNoRootDir},
      {u"C:", platform::kDriveNoRootDir},
      {u"C:\\Kiv\\", platform::kDriveNoRootDir},
      {u"\\\\files\\kiv\\", platform::kDriveRemote},
      {u"\\\\files\\", platform::kDriveNoRootDir},
      {u"\\\\.\\C:\\", platform::kDriveNoRootDir},
  };
  for (const auto& root : roots) {
    EXPECT_EQ(platform::DriveType(root.first.c_str()), root.second) << sim::Utf8(root.first);
  }
  sim::AddProcess("C:\\Kiv Tools\\bin\\Picoport.exe");
  for (const std::u16string folder : {u"C:\\Kiv Tools", u"C:\\Kiv Tools\\bin"}) {
    unsigned long error = 0;
    const platform::FileHandle held = platform::OpenFolderToHold(folder.c_str(), &error);
    EXPECT_NE(held, nullptr) << sim::Utf8(folder) << ": " << error;
    if (held != nullptr) platform::CloseFile(held);
  }
  unsigned long error = 0;
  EXPECT_EQ(platform::OpenFolderToHold(u"C:\\Kiv Tool", &error), nullptr);
  EXPECT_EQ(error, platform::kErrorFileNotFound);
}

}  // namespace
