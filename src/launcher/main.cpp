// The launcher: opens the UI application through the URL scheme it registers. It reads no
// arguments, reports nothing and always ends with status 0.
#include "platform/process.h"

int main() {
  // cmd's start hands the URL to the shell, which opens the registered application.
  (void)maro::platform::SystemProcessRunner().Start("cmd", {"/c", "start", "/b", "marovendi://"},
                                                    /*hidden=*/true);
  return 0;
}
