// kivstop: shuts down the Kiv Messaging Suite gateway and leaves a script that restarts it.
// Arguments and the environment are ignored; the exit status is always 0.
#include "driver/shutdown_sequence.h"

int main() { return RunShutdownSequence(); }
