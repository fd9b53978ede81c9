// The simulated platform held to the platform's contract where the logic will lean on it.
#include "sim/sim_platform.h"

#include <gtest/gtest.h>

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
      platform::NarrowToCodePage(kScriptWide.data(), kScriptWide.size(), ansi, platform::kMaxPath),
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
    std::u16string text;
    unsigned long capacity;
    std::string narrowed;
  };
  const Row rows[] = {
      {u"Gateway \u0416", 64, "Gateway ?"},
      {u"\u20AC\u201A\u0192\u0178\u00A0\u00E9\u00FF", 64, "\x80\x82\x83\x9F\xA0\xE9\xFF"},
      {u"\u0081\u008D\u008F\u0090\u009D", 64, "\x81\x8D\x8F\x90\x9D"},  // undefined: as controls
      // No look-alikes: a control character it maps elsewhere, A with a macron, a fullwidth quote.
      {u"\u0080\u0100\uFF02", 64, "???"},
      {u"a\U0001F600b", 64, "a??b"},  // a '?' for each unit of a surrogate pair
      {u"a\U0001F600b", 3, "a"},      // whose two go together or not at all
      {std::u16string(u"a\xD800") + u"b\xDC00", 64, "a?b?"},  // lone surrogates
      {u"abc", 3, "ab"},                                      // cut, room left for the zero
      {u"abc", 1, ""},
  };
  for (const Row& row : rows) {
    char buffer[64];
    std::memset(buffer, 'x', sizeof buffer);
    EXPECT_EQ(platform::NarrowToCodePage(row.text.data(), row.text.size(), buffer, row.capacity),
              row.narrowed.size())
        << row.narrowed;
    EXPECT_EQ(std::string(buffer), row.narrowed);
  }
  char untouched = 'x';
  EXPECT_EQ(platform::NarrowToCodePage(u"abc", 3, &untouched, 0), 0u);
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
  EXPECT_EQ(platform::NarrowToCodePage(wide, units, back, 256), 255u);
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
      platform::ReportEventStringsWide(source, platform::kEventInformation, 1000, strings, 1));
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

}  // namespace
