// Builds and reads the gateway messages from the command line, so that an independent
// implementation (tests/proxy/protocol/test_wire_crosscheck.py) can compare bytes.
// Every byte string goes in and out as lower-case hexadecimal.
//
//   wire_tool header <family> <src-ip> <src-port> <dst-ip> <dst-port> [<type>:<value-hex> ...]
//   wire_tool crc <usertoken-hex> <data-hex>
//   wire_tool opening <usertoken-hex> <header-hex>
//   wire_tool udp <session-id> <apptoken-hex> <header-hex> <payload-hex>
//   wire_tool reply <apptoken-hex> <datagram-hex>
//       prints "status <code>" or "data <family> <src> <dst> <payload-hex>"; the reader is the
//       one the UDP relay's listener uses for every gateway reply
// Exit status 1 with the error on standard error when an operation fails.
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "common/encoding.h"
#include "proxy/protocol/header.h"
#include "proxy/protocol/messages.h"

namespace {

using namespace maro;
using namespace maro::proxy::protocol;

int Failed(const Error& error) {
  std::cerr << error.message() << "\n";
  return 1;
}

Bytes Hex(std::string_view text) {
  auto bytes = HexDecode(text);
  if (!bytes) {
    std::cerr << "bad hex argument: " << bytes.error().message() << "\n";
    std::exit(2);
  }
  return *bytes;
}

int Print(const Result<Bytes>& result) {
  if (!result) return Failed(result.error());
  std::cout << HexEncode(*result) << "\n";
  return 0;
}

std::uint8_t Number8(std::string_view text) {
  return static_cast<std::uint8_t>(std::stoul(std::string(text), nullptr, 0));
}

std::uint16_t Port(std::string_view text) {
  return static_cast<std::uint16_t>(std::stoul(std::string(text)));
}

int HeaderCommand(const std::vector<std::string>& args) {
  if (args.size() < 5) return 2;
  auto src = ParseIp(args[1]);
  auto dst = ParseIp(args[3]);
  if (!src) return Failed(src.error());
  if (!dst) return Failed(dst.error());
  std::vector<TLV> tlvs;
  for (std::size_t i = 5; i < args.size(); ++i) {
    const std::size_t colon = args[i].find(':');
    if (colon == std::string::npos) return 2;
    tlvs.push_back(TLV{Number8(args[i].substr(0, colon)), Hex(args[i].substr(colon + 1))});
  }
  const auto block = JoinTLVs(tlvs);
  if (!block) return Failed(block.error());
  return Print(FormatHeader(Number8(args[0]), Endpoint{*src, Port(args[2])},
                            Endpoint{*dst, Port(args[4])}, *block));
}

int Udp(const std::vector<std::string>& args) {
  if (args.size() != 4) return 2;
  const auto session = DecodeAppSessionId(args[0]);
  if (!session) return Failed(session.error());
  return Print(AppUDPDatagram(*session, Hex(args[1]), Hex(args[2]), Hex(args[3])));
}

int Reply(const std::vector<std::string>& args) {
  if (args.size() != 2) return 2;
  const auto reply = ParseGatewayReply(Hex(args[1]), Hex(args[0]));
  if (!reply) return Failed(Error(reply.error().message()));
  if (reply->status) {
    std::cout << "status " << *reply->status << "\n";
    return 0;
  }
  std::cout << "data " << static_cast<int>(reply->family) << " " << reply->source.ToString() << " "
            << reply->destination.ToString() << " " << HexEncode(reply->Payload()) << "\n";
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const std::string command = argv[1];
  const std::vector<std::string> args(argv + 2, argv + argc);
  if (command == "header") return HeaderCommand(args);
  if (command == "crc" && args.size() == 2) return Print(encToTLV(Hex(args[0]), Hex(args[1])));
  if (command == "opening" && args.size() == 2) {
    return Print(GlobalOpeningMessage(Hex(args[0]), Hex(args[1])));
  }
  if (command == "udp") return Udp(args);
  if (command == "reply") return Reply(args);
  std::cerr << "usage: see the comment at the top of wire_tool.cpp\n";
  return 2;
}
