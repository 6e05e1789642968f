// Sends one knock as the engine builds it and prints the reply, so that the lab's knock service
// (an independent implementation) can be checked against it (tests/e2e/test_knock.py).
//
//   knock_tool <kind> <addr> --knock-key-file F --public-key-file F --device-id D --secret-file F
//              [--auth-session S] [--access-token T] [--client-id C] [--gw-port P]
//              [--pri-gateway G] [--port N] [--timeout-ms N] [--flip N]
//
// <kind> is sagc, saga-tcp, saga-udp, global or dns; <addr> the knocked address (also item
// 0xA1). --flip N inverts byte N of the datagram before it is sent (negative: from the end).
// Prints "dest_port <n> exp <n>" and exits 0 on a reply; exits 1 with the error on standard
// error when the knock fails, 2 on bad arguments.
//
//   knock_tool procedures [--port N] [--timeout-ms N] [--second-ms N] [--view-port P]
//              [--local-token T] [--device-id D] [--secret-file F] [--auth-session S]
//              [--knock-key-file F --public-key-file F]
//
// runs the engine's knock procedures on calls read from standard input, one per line, with the
// knock keys from the engine's registry (MAROVENDI_REGISTRY_ROOT) and the silent-controller
// report posted to the UI at 127.0.0.1:P. With the two key files the keys are first written to
// the registry, as the installer does:
//
//   sagc IP | saga PROTO IP PORT ACCESS_TOKEN CLIENT_ID [PRI_GATEWAY] | global IP PORT [PRI]
//   dns IP | sagcip IP (the UI's new controller address) | sleep MS
//
// Each call prints "<call> -> true|false"; the end prints "SAGCPort <n>".
#include <chrono>
#include <cstdint>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/random.h"
#include "knock/knock.h"
#include "knock/knock_procedures.h"
#include "support/knock_world.h"
#include "platform/registry.h"

namespace {

using namespace maro;
using namespace maro::knock;

int Usage(const std::string& why) {
  std::cerr << "knock_tool: " << why << "\n"
            << "usage: knock_tool <sagc|saga-tcp|saga-udp|global|dns> <addr> --knock-key-file F "
               "--public-key-file F --device-id D --secret-file F [--auth-session S] "
               "[--access-token T] [--client-id C] [--gw-port P] [--pri-gateway G] [--port N] "
               "[--timeout-ms N] [--flip N]\n";
  return 2;
}

std::optional<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

struct Args {
  std::string kind;
  std::string addr;
  std::map<std::string, std::string> options;
  std::string Get(const std::string& name) const {
    const auto it = options.find(name);
    return it == options.end() ? std::string() : it->second;
  }
};

// The kind's items as the engine's knock procedures fill them.
std::optional<std::pair<KnockKind, std::vector<KnockItem>>> Items(const Args& a) {
  const std::string device = a.Get("device-id");
  if (a.kind == "sagc") return {{KnockKind::SAGC, SAGCKnockItems(a.addr, device)}};
  if (a.kind == "dns") return {{KnockKind::DNS, DNSKnockItems(a.addr, device)}};
  if (a.kind == "saga-tcp" || a.kind == "saga-udp")
    return {{KnockKind::SAGA, SAGAKnockItems(a.kind == "saga-tcp" ? 2 : 3, a.addr, a.Get("gw-port"),
                                             device, a.Get("auth-session"), a.Get("access-token"),
                                             a.Get("client-id"), a.Get("pri-gateway"))}};
  if (a.kind == "global")
    return {{KnockKind::Global, GlobalKnockItems(a.addr, a.Get("gw-port"), device,
                                                 a.Get("auth-session"), a.Get("pri-gateway"))}};
  return std::nullopt;
}

int Print(const Result<SPA>& spa) {
  if (!spa) {
    std::cerr << spa.error().message() << "\n";
    return 1;
  }
  std::cout << "dest_port " << spa->DestPort << " exp " << spa->Expire << "\n";
  return 0;
}

// The knock's steps one by one, with one byte of the datagram inverted before it goes out.
Result<SPA> FlippedKnock(testing::KnockWorld& state, KnockKind kind, const std::vector<KnockItem>& items,
                         const std::string& addr, const std::string& secret, const KnockKeys& keys,
                         long flip, const SendUdpOptions& options) {
  if (auto st = CheckKnockKeys(keys); !st) return std::unexpected(st.error());
  auto nonce = RandStr(8);
  if (!nonce) return std::unexpected(nonce.error());
  auto encodeSecret = EncodeSecret(secret, keys.KnockPublicKey);
  if (!encodeSecret) return std::unexpected(encodeSecret.error());
  const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  auto knockPack = BuildKnockPack(kind, *nonce, now, items, *encodeSecret);
  if (!knockPack) return std::unexpected(knockPack.error());
  auto pack = SealKnock(*knockPack, keys.KnockKey);
  if (!pack) return std::unexpected(pack.error());
  const long size = static_cast<long>(pack->size());
  const long index = flip < 0 ? size + flip : flip;
  if (index < 0 || index >= size) return Fail("--flip " + std::to_string(flip) + ": out of range");
  (*pack)[static_cast<std::size_t>(index)] ^= 0xFF;
  auto reply = SendUDP(state, state, *pack, addr, kind == KnockKind::SAGC ? 1 : 0, nullptr, options);
  if (!reply) return std::unexpected(reply.error());
  return OpenKnockReply(*reply, keys.KnockKey);
}

// One call of a procedures script; false for a line that is no call.
std::optional<bool> RunCall(Knocker& knocker, testing::KnockWorld& state, const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> words;
  for (std::string word; in >> word;) words.push_back(word);
  const auto arg = [&words](std::size_t i) { return i < words.size() ? words[i] : std::string(); };
  const std::string verb = arg(0);
  if (verb == "sagc" && words.size() == 2) return knocker.SAGCKnock(arg(1));
  if (verb == "dns" && words.size() == 2) return knocker.DNSKncok(arg(1));
  if (verb == "saga" && (words.size() == 6 || words.size() == 7))
    return knocker.SAGAKncok(std::atoi(arg(1).c_str()), arg(2), arg(3), arg(4), arg(5), arg(6));
  if (verb == "global" && (words.size() == 3 || words.size() == 4))
    return knocker.GlobalProxyKncok(arg(1), arg(2), arg(3));
  if (verb == "sagcip" && words.size() == 2) {
    state.controller.Set(knock::ControllerAddress{arg(1), "", false, false});
    return true;
  }
  if (verb == "sleep" && words.size() == 2) {
    std::this_thread::sleep_for(std::chrono::milliseconds(std::atol(arg(1).c_str())));
    return true;
  }
  return std::nullopt;
}

int RunProcedures(const Args& args) {
  testing::KnockWorld state;
  state.DeviceID.Set(args.Get("device-id"));
  state.AuthSession.Set(args.Get("auth-session"));
  state.LocalToken.Set(args.Get("local-token"));
  if (!args.Get("secret-file").empty()) {
    const auto secret = ReadFile(args.Get("secret-file"));
    if (!secret) return Usage("--secret-file must be a readable file");
    state.ClientSecret.Set(*secret);
  }
  if (!args.Get("knock-key-file").empty() || !args.Get("public-key-file").empty()) {
    const auto knockKey = ReadFile(args.Get("knock-key-file"));
    const auto publicKey = ReadFile(args.Get("public-key-file"));
    if (!knockKey || !publicKey)
      return Usage("--knock-key-file and --public-key-file must be readable files");
    auto key = platform::SystemRegistry().CreateKey("SOFTWARE\\sdp", true);
    if (!key || !(*key)->SetString("knock_key", *knockKey) ||
        !(*key)->SetString("knock_public_key", *publicKey)) {
      std::cerr << "knock_tool: the knock keys could not be written to the registry\n";
      return 1;
    }
  }
  KnockEnvironment env = SystemKnockEnvironment(platform::SystemRegistry());
  try {
    if (!args.Get("view-port").empty()) state.ViewPort = std::stoi(args.Get("view-port"));
    if (!args.Get("port").empty())
      env.udp.port = static_cast<std::uint16_t>(std::stoul(args.Get("port")));
    if (!args.Get("timeout-ms").empty())
      env.udp.deadline = std::chrono::milliseconds(std::stol(args.Get("timeout-ms")));
    if (!args.Get("second-ms").empty())
      env.second = std::chrono::milliseconds(std::stol(args.Get("second-ms")));
  } catch (const std::exception&) {
    return Usage("--view-port, --port, --timeout-ms and --second-ms want numbers");
  }
  Knocker knocker(state.Inputs(), env);
  for (std::string line; std::getline(std::cin, line);) {
    if (line.empty()) continue;
    const auto open = RunCall(knocker, state, line);
    if (!open) return Usage("bad call: " + line);
    std::cout << line << " -> " << (*open ? "true" : "false") << std::endl;
  }
  std::cout << "SAGCPort " << state.SAGCPort.load() << std::endl;
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // "--name value" pairs from argv[first] on.
  const auto readOptions = [argc, argv](Args& args, int first) -> std::optional<std::string> {
    for (int i = first; i < argc; i += 2) {
      const std::string name = argv[i];
      if (name.rfind("--", 0) != 0 || i + 1 >= argc) return "bad option " + name;
      args.options[name.substr(2)] = argv[i + 1];
    }
    return std::nullopt;
  };
  if (argc >= 2 && std::string(argv[1]) == "procedures") {
    Args args{"procedures", "", {}};
    if (const auto bad = readOptions(args, 2)) return Usage(*bad);
    return RunProcedures(args);
  }
  if (argc < 3) return Usage("want a kind and an address");
  Args args{argv[1], argv[2], {}};
  if (const auto bad = readOptions(args, 3)) return Usage(*bad);
  const auto kindItems = Items(args);
  if (!kindItems) return Usage("unknown kind " + args.kind);

  KnockKeys keys;
  const auto knockKey = ReadFile(args.Get("knock-key-file"));
  const auto publicKey = ReadFile(args.Get("public-key-file"));
  const auto secret = ReadFile(args.Get("secret-file"));
  if (!knockKey || !publicKey || !secret)
    return Usage("--knock-key-file, --public-key-file and --secret-file must be readable files");
  keys.KnockKey = *knockKey;
  keys.KnockPublicKey = *publicKey;

  SendUdpOptions options;
  try {
    if (!args.Get("port").empty())
      options.port = static_cast<std::uint16_t>(std::stoul(args.Get("port")));
    if (!args.Get("timeout-ms").empty())
      options.deadline = std::chrono::milliseconds(std::stol(args.Get("timeout-ms")));
  } catch (const std::exception&) {
    return Usage("--port and --timeout-ms want numbers");
  }

  testing::KnockWorld state;
  const auto& [kind, items] = *kindItems;
  if (!args.Get("flip").empty()) {
    long flip = 0;
    try {
      flip = std::stol(args.Get("flip"));
    } catch (const std::exception&) {
      return Usage("--flip wants a number");
    }
    return Print(FlippedKnock(state, kind, items, args.addr, *secret, keys, flip, options));
  }
  return Print(Knock(state, state, kind, items, args.addr, *secret, keys, nullptr, options));
}
