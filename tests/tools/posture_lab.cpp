// The engine's posture uploader as start-up makes it (SystemOperations: device identity, knocker,
// uploader over the system's information, registry, tools and HTTPS), with the controller address
// that the UI's knock would set given on standard input instead (tests/e2e/test_posture.py):
//
//   controller ADDR   the first controller address (the periodic uploads start on it)
//   switch ADDR       the UI moved the engine to another controller: one more upload
//   quit              stop (also at the end of input)
//
// The identity, the knock keys and the CA come from the registry under MAROVENDI_REGISTRY_ROOT;
// MARO_TEST_POSTURE_PERIOD_MS shortens the period. Usage: posture_lab --log PATH
#include <iostream>
#include <string>

#include "common/log.h"
#include "engine/operations.h"
#include "engine/state.h"

int main(int argc, char** argv) {
  std::string log = "stdout";
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::string(argv[i]) == "--log") log = argv[i + 1];
  }
  maro::logging::Configure(log, "", "debug", true);
  maro::engine::EngineState state;
  const auto operations = maro::engine::SystemOperations();
  if (auto identity = operations.GetDeviceID(state); !identity) {
    std::cout << "no identity: " << identity.error().message() << std::endl;
    return 1;
  }
  operations.UpLoad(state);
  std::cout << "ready" << std::endl;

  std::string line;
  while (std::getline(std::cin, line)) {
    const auto blank = line.find(' ');
    const std::string command = line.substr(0, blank);
    const std::string address = blank == std::string::npos ? "" : line.substr(blank + 1);
    if (command == "quit") break;
    if (command != "controller" && command != "switch") {
      std::cout << "unknown command " << command << std::endl;
      continue;
    }
    maro::knock::ControllerAddress controller;
    controller.SAGCIP = address;
    controller.SAGIP6 = address.find(':') != std::string::npos;
    state.controller.Set(controller);
    if (command == "switch") state.uploader->UpLoadWhenIpChange();
    std::cout << command << " " << address << std::endl;
  }
  maro::logging::Flush();
  return 0;
}
