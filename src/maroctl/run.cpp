/*
 * Runs one maroctl invocation: parse the arguments and environment, print usage on help, build the
 * request (reading files through read_file), send it once, then write the rendered answer or
 * failure to out and err. Argument and request errors go to err and return kExitUsage before
 * anything is sent. Both streams are flushed before the status is returned.
 */
#include <algorithm>
#include <ostream>

#include "maroctl/maroctl.h"

namespace maro::maroctl {

int Run(std::span<const std::string> args, const Environment& env, const FileReader& read_file,
        const Sender& send, std::ostream& out, std::ostream& err) {
  auto invocation = ParseArguments(args, env);
  if (!invocation) {
    err << "maroctl: " << invocation.error().message() << "\nTry 'maroctl --help'.\n";
    return kExitUsage;
  }
  if (invocation->help) {
    out << UsageText();
    return kExitOk;
  }
  auto request = BuildRequest(*invocation, read_file);
  if (!request) {
    err << "maroctl: " << request.error().message() << "\n";
    return kExitUsage;
  }
  // Taken before sending so the quit check gets only what is left of the one timeout: with a 5 s
  // timeout and a send that failed after 2 s, StopsListening gets 3 s, or zero once the deadline
  // has passed, and it still probes the port once.
  const auto started = std::chrono::steady_clock::now();
  auto answer = send(invocation->port, *request, invocation->timeout);
  Outcome outcome;
  if (answer) {
    outcome = RenderAnswer(*invocation, *request, *answer);
  } else if (answer.error().kind == TransportFailure::Kind::Closed &&
             invocation->command == Command::Quit &&
             StopsListening(invocation->port,
                            std::chrono::duration_cast<std::chrono::milliseconds>(
                                std::max(started + invocation->timeout -
                                             std::chrono::steady_clock::now(),
                                         std::chrono::steady_clock::duration::zero())))) {
    // The engine closes every connection as it quits, the one asking it to included.
    if (!invocation->json) outcome.out = "quit: the engine has quit\n";
  } else {
    outcome = RenderFailure(*invocation, *request, answer.error());
  }
  out << outcome.out << std::flush;
  err << outcome.err << std::flush;
  return outcome.status;
}

}  // namespace maro::maroctl
