#include "status/outside_text.h"

#include <cstring>

namespace outside {

namespace {

// The platform's seven states, 1 (SERVICE_STOPPED) to 7 (SERVICE_PAUSED).
const char* const ServiceStateNames[] = {
    "STOPPED",          "START_PENDING", "STOP_PENDING", "RUNNING",
    "CONTINUE_PENDING", "PAUSE_PENDING", "PAUSED",
};
constexpr unsigned long kStatesNamed = sizeof ServiceStateNames / sizeof *ServiceStateNames;

}  // namespace

const char* StateName(unsigned long state) {
  return state >= 1 && state <= kStatesNamed ? ServiceStateNames[state - 1] : "unknown";
}

std::size_t TrimSystemText(const char* text, std::size_t length) {
  while (length > 0 && (text[length - 1] == '\r' || text[length - 1] == '\n' ||
                        text[length - 1] == ' ' || text[length - 1] == '.')) {
    --length;
  }
  return length;
}

std::size_t CommandLength(const char* restart_line) {
  std::size_t length = std::strlen(restart_line);
  while (length > 0 && (restart_line[length - 1] == '\n' || restart_line[length - 1] == '\r')) {
    --length;
  }
  return length;
}

}  // namespace outside
