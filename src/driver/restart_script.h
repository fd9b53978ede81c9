// The restart script: beside the executable, under its name with ".BAT". Every run reads what an
// earlier run left there, deletes it, and writes the lines of the services it stops, so the
// script lists only what this run stopped. What it held that this run did not write again is
// named: an earlier run's line is never gone without a word.
#ifndef KIVSTOP_DRIVER_RESTART_SCRIPT_H_
#define KIVSTOP_DRIVER_RESTART_SCRIPT_H_

#include <cstddef>

#include "driver/accounts.h"
#include "platform/platform.h"
#include "status/status.h"

// An earlier script is read this far: kivstop's own scripts hold two lines.
constexpr std::size_t kEarlierScriptReadBytes = 1024;
constexpr std::size_t kRestartLineCapacity = 2;  // the gateway's two services

// What the earlier run's script held, read before it is deleted.
struct EarlierScript {
  char bytes[kEarlierScriptReadBytes];
  std::size_t length = 0;
  bool read = false;     // opened and read to its end or to the buffer's, without a failure
  bool goes_on = false;  // there is more of it than the buffer holds
  bool deleted = false;  // and this run deleted it
};

// How the script file ends, as far as this run knows: for when its last byte cannot be read.
enum class ScriptEnd { kLineEnd, kMidLine, kUnknown };

struct RestartScript {
  platform::WideChar path[platform::kMaxPath];  // as the file system spells it
  bool have_path = false;
  EarlierScript earlier;
  const char* written[kRestartLineCapacity];  // the lines this run wrote whole, in order
  std::size_t written_count = 0;
  ScriptEnd end = ScriptEnd::kLineEnd;  // no file, or an empty one, ends a line
};

// The script path is the executable's path with its last four characters replaced by ".BAT".
// False when there is no usable path: the executable's path could not be read, was cut short
// by the buffer, or its file name is shorter than the four characters cut. The path is wide
// throughout, so that kivstop works from any folder a Windows path can name.
bool DeriveRestartScriptPath(platform::WideChar (&path)[platform::kMaxPath]);

// Appends a line (its bytes up to the terminating zero, its line end among them) to the file,
// creating the file if needed. The line starts a line of the file: where the file's last byte is
// not a line feed (a script edited by hand, a line an earlier write left short), a CR LF goes
// first. Where that byte cannot be read, end says how the file ends as far as the run knows (a
// CR LF goes first where it does not know); it is brought up to date. False if the line could not
// be written in full.
bool AppendTextToFile(const platform::WideChar* path, const char* text, ScriptEnd& end);

// Finds the script's path, reads what an earlier run left there, and deletes it. An earlier
// script owned by an account whose runs are not kivstop's is named as no run's.
void ResetRestartScript(RestartScript& script, RunAccounts& accounts, Status& status);

// Appends the service's restart line; reports whether it was recorded.
void RecordRestartLine(RestartScript& script, const char* name, const char* restart_line,
                       Status& status);

// Names each line of the deleted earlier script that this run's script does not hold, once. In
// the usual cycle (the same services running as last time) there is none.
void NameEarlierLinesNotWrittenAgain(const RestartScript& script, Status& status);

#endif  // KIVSTOP_DRIVER_RESTART_SCRIPT_H_
