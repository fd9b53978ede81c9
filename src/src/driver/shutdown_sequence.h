// One run of kivstop, from the notice to the exit status, and the restart script it leaves.
#ifndef KIVSTOP_DRIVER_SHUTDOWN_SEQUENCE_H_
#define KIVSTOP_DRIVER_SHUTDOWN_SEQUENCE_H_

#include "platform/platform.h"

struct GatewayService {
  const char* name;          // the service's key name as installed
  const char* restart_line;  // appended to the restart script when the service is stopped
};

// The gateway's services, in the order they are stopped and recorded.
extern const GatewayService GatewayServiceList[2];

// The script path is the executable's path with its last four characters replaced by ".BAT".
// False when there is no usable path: the executable's path could not be read, was cut short
// by the buffer, or its file name is shorter than the four characters cut.
bool DeriveRestartScriptPath(char (&path)[platform::kMaxPath]);

// Appends the text (without its terminating zero) to the file, creating the file if needed.
// False if the text could not be written in full.
bool AppendTextToFile(const char* path, const char* text);

// Notice, window sweeps, restart script reset, services in table order. Always returns 0.
int RunShutdownSequence();

#endif  // KIVSTOP_DRIVER_SHUTDOWN_SEQUENCE_H_
