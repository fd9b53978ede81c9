// The Application event log, where runs nobody watched are read: one event when a run begins, one
// when it ends with what it did and every line its standard error had. This place only says what
// it is given; the words are decided in status.cc.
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

constexpr std::size_t kEventTextCapacity = 8192;  // per insert; what does not fit is cut

struct EventText {
  char text[kEventTextCapacity];
  std::size_t length;
  bool cut;  // something did not fit; the text ends saying so
};

// What the run's end event will say, gathered as the run goes.
struct EventLog {
  EventText summary = {};         // what the run did, a line at a time
  EventText standard_error = {};  // every line standard error had, the notice first
};

// Registers the source where it differs from this executable (elevated runs only can), and
// reports the run's beginning. Each report opens the source and closes it again.
void BeginEventLog(const char* version);
// Reports, without registering the source, that another run was under way, with the lines
// standard error had.
void ReportAnotherRunUnderWay(const EventLog& log);

// One line (without its line break) of what the run did, or of what standard error had.
void AddSummaryLine(EventLog& log, const char* line);
void AddStandardErrorLine(EventLog& log, const char* line);

// Reports the run's end: a Warning when standard error named anything.
void EndEventLog(const EventLog& log, bool anything_named);

#endif  // KIVSTOP_STATUS_EVENT_LOG_H_
