// The posture report: what the device tells the controller about itself every five minutes.
// Written as JSON in field order (common/json.h): 32-bit floats in their shortest form, a list
// that never held an element as null.
#pragma once

#include <cstdint>
#include <string>

#include "common/json.h"
#include "common/result.h"

namespace maro::posture {

struct PcMemoryInfo {
  float Rate = 0;   // "rate": used / total x 100 (0 when the total is 0)
  float Total = 0;  // "total": GiB
  float Use = 0;    // "use": GiB
};

struct PcDiskInfo {
  std::string Name;  // "name": "C:"
  float Rate = 0;
  float Total = 0;
  float Use = 0;
};

struct PcHostInfo {
  std::string Ip;               // "ip"
  std::string OS;               // "os"
  std::string OsKernel;         // "os_kernel"
  std::string Hostname;         // "hostname"
  std::string PlatformVersion;  // "platform_version"
  std::string BiosId;           // "bios_id"
  std::string BoardId;          // "board_id"
  std::string CpuId;            // "cpu_id"
  float CpuRate = 0;            // "cpu_rate"
  std::string CpuType;          // "cpu_type"
  PcMemoryInfo Memory;          // "memory"
  std::string Service;          // "service": always empty
  JsonList<PcDiskInfo> Disk;    // "disk"
};

struct PcNicInfo {
  std::string Mac;                     // "mac"
  std::string NicName;                 // "nic_name"
  JsonList<std::string> Address;       // "address"
  JsonList<std::string> V6Address;     // "v6_address"
};

struct PcNetStatInfo {
  std::string State;    // "state": TCP state name, empty for UDP
  std::string LocalIP;  // "local_ip"
  std::int32_t Pid = 0;
  std::string Proto;    // "proto": "tcp" or "udp"
  std::int32_t LocalPort = 0;
};

struct PcProcessInfo {
  std::string Username;
  std::string Process;
  std::int32_t Pid = 0;
  std::string Cmdline;
  std::string PProcess;
  std::int32_t PPid = 0;
};

struct PcAppInfo {
  std::string Vender;   // "vender"
  std::string Version;  // "version"
  std::string Name;     // "name"
};

struct PatchInfo {
  std::string Title;  // "title"
  std::string Kb;     // "kb"
};

struct PcComplianceInfo {
  bool IsEnableFirewalld = false;    // "isEnableFirewalld"
  bool IsEnableShareFolder = false;  // "isEnableShareFolder"
  bool IsQrvUesInstalled = false;    // "isQrvUesInstalled"
  JsonList<PatchInfo> Patch;         // "patch"
};

struct PcAgentInfo {
  JsonList<PcAppInfo> Apps;          // "apps"
  PcHostInfo Host;                   // "host"
  JsonList<PcNetStatInfo> Netstat;   // "netstat"
  JsonList<PcNicInfo> Nic;           // "nic"
  JsonList<PcProcessInfo> Process;   // "process"
  PcComplianceInfo Compliance;       // "compliance"
  std::string Platform;              // "platform": always empty
};

// The upload's body.
struct PcInfoReq {
  std::string DeviceId;    // "device_id"
  std::string Signature;   // "signature"
  std::string Nonce;       // "nonce"
  std::int64_t TimeStamp = 0;  // "timestamp"
  PcAgentInfo Data;        // "data"
};

Status WriteJson(JsonWriter& w, const PcMemoryInfo& v);
Status WriteJson(JsonWriter& w, const PcDiskInfo& v);
Status WriteJson(JsonWriter& w, const PcHostInfo& v);
Status WriteJson(JsonWriter& w, const PcNicInfo& v);
Status WriteJson(JsonWriter& w, const PcNetStatInfo& v);
Status WriteJson(JsonWriter& w, const PcProcessInfo& v);
Status WriteJson(JsonWriter& w, const PcAppInfo& v);
Status WriteJson(JsonWriter& w, const PatchInfo& v);
Status WriteJson(JsonWriter& w, const PcComplianceInfo& v);
Status WriteJson(JsonWriter& w, const PcAgentInfo& v);
Status WriteJson(JsonWriter& w, const PcInfoReq& v);

}  // namespace maro::posture
