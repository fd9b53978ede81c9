#include "status/outside_text.h"

#include <cstring>

namespace outside {

namespace {

const char* const ServiceStateNames[] = {
    "?",       "STOPPED",          "START_PENDING", "STOP_PENDING",
    "RUNNING", "CONTINUE_PENDING", "PAUSE_PENDING", "PAUSED",
};

}  // namespace

const char* StateName(unsigned long state) {
  return state < sizeof ServiceStateNames / sizeof *ServiceStateNames ? ServiceStateNames[state]
                                                                      : "unknown";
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
