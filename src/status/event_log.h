// The Application event log, where runs nobody watched are read: one event when a run begins, one
// when it ends with what it did and every line its standard error had. This place only says what
// it is given; the words are decided in status.cc and operator_lines.cc.
//
// Reporting never holds the run back nor changes what it does: a source that cannot be registered
// or opened, a full log or a stopped event log service are passed over in silence.
#ifndef KIVSTOP_STATUS_EVENT_LOG_H_
#define KIVSTOP_STATUS_EVENT_LOG_H_

#include <cstddef>

#include "platform/platform.h"

// The events' IDs, fixed for administrators to filter on; their texts are the executable's
// message table (event_messages.mc).
constexpr unsigned long kEventRunBegan = 1000;            // version, executable, account
constexpr unsigned long kEventRunEnded = 1001;            // nothing named: what the run did
constexpr unsigned long kEventRunEndedNaming = 1002;      // a Warning: what it did, what it named
constexpr unsigned long kEventAnotherRunUnderWay = 1003;  // a Warning: this run did nothing

constexpr char kEventSourceName[] = "kivstop";
constexpr char kEventSourceKey[] =
    "SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\kivstop";

// UTF-16 units an insert may hold. ReportEvent documents 31,839 characters a string; on Windows 10
// and 11 strings a little shorter than that have been refused, the event's header taking part of
// the room, so the record keeps clear of both. A report refused all the same is made again with
// each insert cut to kEventRetryRoom.
constexpr std::size_t kEventInsertRoom = 31000;
constexpr std::size_t kEventRetryRoom = 8192;

struct EventText {
  platform::WideChar text[kEventInsertRoom + 1];
  std::size_t length;
  bool cut;  // something did not fit; the text ends saying so
};

// What the run's end event will say, gathered as the run goes. The lines naming windows are kept
// apart: when the record must be cut, they are what gives way, so that the services, the script
// and every other line to act on stay.
struct EventLog {
  EventText summary = {};         // what the run did, a line at a time
  EventText standard_error = {};  // the notice, then every line standard error had but those below
  EventText windows = {};         // the lines naming windows still open, in the order said
  std::size_t window_lines = 0;
  bool source_unregistered = false;  // its path was not registered as the message file: see .cc
  bool folder_named = false;         // nor from a folder the run named on standard error
  bool has_user = false;             // the run's account, given with each event
  platform::Sid user = {};
};

// The run's account (null: unknown), given with each event so that a reader can tell the run's
// events from those any local user can report under the same source.
void SetEventUser(EventLog& log, const platform::Sid* user);
// Registers the source where it differs from this executable (elevated runs only can), unless the
// run named its folder (whoever can write there could replace the file the events' text is read
// from), and reports the run's beginning. Each report opens the source and closes it again.
void BeginEventLog(EventLog& log, const char* version, bool folder_named);
// Reports, without registering the source, that another run was under way, with the lines
// standard error had.
void ReportAnotherRunUnderWay(const EventLog& log);

// One line (without its line break) of what the run did, or of what standard error had. Outside
// text in it cannot change what the record says: each '%' is kept as a fullwidth percent sign,
// which the event log never reads as an insertion.
void AddSummaryLine(EventLog& log, const platform::WideChar* line, std::size_t length);
void AddStandardErrorLine(EventLog& log, const platform::WideChar* line, std::size_t length,
                          bool names_a_window);

// Reports a run cut short by Ctrl+C, Ctrl+Break or its console's closing: a line that says it was
// interrupted, and what it said so far, as a Warning.
void EndEventLogInterrupted(EventLog& log);

// Reports the run's end: a Warning when standard error named anything.
void EndEventLog(const EventLog& log, bool anything_named);

#endif  // KIVSTOP_STATUS_EVENT_LOG_H_
