// maroctl: the command-line client for the engine's local control server (see maroctl.h).
#include <csignal>
#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include "maroctl/maroctl.h"

int main(int argc, char** argv) {
#ifdef SIGPIPE
  // A connection the engine closes, or an output pipe closed early, is an error to report,
  // not a reason to die silently.
  std::signal(SIGPIPE, SIG_IGN);
#endif
  try {
    const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    return maro::maroctl::Run(args, maro::maroctl::ProcessEnvironment(),
                              maro::maroctl::SystemFileReader(std::cin), maro::maroctl::Send,
                              std::cout, std::cerr);
  } catch (const std::exception& e) {
    std::cerr << "maroctl: " << e.what() << "\n";
    return maro::maroctl::kExitUnreachable;
  }
}
