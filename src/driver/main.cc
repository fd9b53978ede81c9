// kivstop: shuts down the Kiv Messaging Suite gateway and leaves a script that restarts it.
// Arguments and the environment are ignored; the exit status is always 0.
#include <windows.h>

#include "driver/shutdown_sequence.h"
#include "event_messages.h"  // the message table's IDs, as windmc numbered them
#include "status/event_log.h"

// The events the run reports must be the ones the message table has texts for.
static_assert(kEventRunBegan == KIVSTOP_EVENT_RUN_BEGAN, "run began");
static_assert(kEventRunEnded == KIVSTOP_EVENT_RUN_ENDED, "run ended");
static_assert(kEventRunEndedNaming == KIVSTOP_EVENT_RUN_ENDED_NAMING, "run ended, naming");
static_assert(kEventAnotherRunUnderWay == KIVSTOP_EVENT_OTHER_RUN, "another run");

int main() { return RunShutdownSequence(); }
