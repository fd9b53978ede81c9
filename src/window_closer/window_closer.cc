#include "window_closer/window_closer.h"

#include <cstddef>

const char* const GatewayTitlePrefixes[3] = {
    "Kiv Messaging Suite",
    "Kiv Picoport",
    "Kiv Minidot",
};

namespace {

constexpr int kSweepCount = 4;
constexpr int kTitleCapacity = 500;  // titles are read up to their first 499 characters
constexpr unsigned kSettleMs = 1000;
// A window whose thread never pumps messages would otherwise block the run for good, and no
// service would ever be stopped.
constexpr unsigned kSendTimeoutMs = 5000;
constexpr std::uintptr_t kCommandCancel = 2;  // IDCANCEL
constexpr std::uintptr_t kCommandNo = 7;      // IDNO

char FoldAsciiLetter(char c) {
  return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

bool TitleStartsWith(const char* title, const char* prefix) {
  for (std::size_t i = 0; prefix[i] != '\0'; ++i) {
    // A title that ends early fails here too: its zero never equals a prefix character.
    if (FoldAsciiLetter(title[i]) != FoldAsciiLetter(prefix[i])) return false;
  }
  return true;
}

// A send that times out is treated like one that returned: the sweep goes on as usual.
void Send(platform::WindowHandle window, unsigned message, std::uintptr_t wparam) {
  platform::SendMessageBounded(window, message, wparam, 0, platform::kSendAbortIfHung,
                               kSendTimeoutMs);
}

}  // namespace

bool TitleMatchesGatewayPrefix(const char* title) {
  for (const char* prefix : GatewayTitlePrefixes) {
    if (TitleStartsWith(title, prefix)) return true;
  }
  return false;
}

bool CloseGatewayWindowProc(platform::WindowHandle window, std::intptr_t /*context*/) {
  char title[kTitleCapacity];
  title[0] = '\0';  // a title that cannot be read counts as untitled
  platform::ReadWindowTitle(window, title, kTitleCapacity);
  title[kTitleCapacity - 1] = '\0';
  if (!TitleMatchesGatewayPrefix(title)) return true;

  Send(window, platform::kMessageClose, 0);
  platform::SleepMilliseconds(kSettleMs);
  if (!platform::WindowExists(window)) return true;

  // A survivor gets the cancel and no commands; a later pass tries it again.
  Send(window, platform::kMessageCommand, kCommandCancel);
  Send(window, platform::kMessageCommand, kCommandNo);
  platform::SleepMilliseconds(kSettleMs);
  return true;
}

void CloseGatewayWindows() {
  for (int sweep = 0; sweep < kSweepCount; ++sweep) {
    platform::EnumerateTopLevelWindows(CloseGatewayWindowProc, 0);
  }
}
