/*
 * Turns each posture record into a JSON object by handing WriteObject its key and field pairs, in
 * the field order the header declares. The key strings are the report's names on the wire, so
 * renaming a C++ field leaves the JSON unchanged, while editing a key string changes what the
 * controller receives. The PcInfoReq overload writes the upload body, whose "data" key carries the
 * PcAgentInfo report.
 */
#include "posture/posture_records.h"

namespace maro::posture {

Status WriteJson(JsonWriter& w, const PcMemoryInfo& v) {
  return WriteObject(w, "rate", v.Rate, "total", v.Total, "use", v.Use);
}

Status WriteJson(JsonWriter& w, const PcDiskInfo& v) {
  return WriteObject(w, "name", v.Name, "rate", v.Rate, "total", v.Total, "use", v.Use);
}

Status WriteJson(JsonWriter& w, const PcHostInfo& v) {
  // Memory and Disk are nested records. The pairs follow PcHostInfo's field order, so a new field
  // goes in at the same place in the struct and here.
  return WriteObject(w, "ip", v.Ip, "os", v.OS, "os_kernel", v.OsKernel, "hostname", v.Hostname,
                     "platform_version", v.PlatformVersion, "bios_id", v.BiosId, "board_id",
                     v.BoardId, "cpu_id", v.CpuId, "cpu_rate", v.CpuRate, "cpu_type", v.CpuType,
                     "memory", v.Memory, "service", v.Service, "disk", v.Disk);
}

Status WriteJson(JsonWriter& w, const PcNicInfo& v) {
  return WriteObject(w, "mac", v.Mac, "nic_name", v.NicName, "address", v.Address, "v6_address",
                     v.V6Address);
}

Status WriteJson(JsonWriter& w, const PcNetStatInfo& v) {
  return WriteObject(w, "state", v.State, "local_ip", v.LocalIP, "pid", v.Pid, "proto", v.Proto,
                     "local_port", v.LocalPort);
}

Status WriteJson(JsonWriter& w, const PcProcessInfo& v) {
  return WriteObject(w, "username", v.Username, "process", v.Process, "pid", v.Pid, "cmdline",
                     v.Cmdline, "pprocess", v.PProcess, "ppid", v.PPid);
}

Status WriteJson(JsonWriter& w, const PcAppInfo& v) {
  // The key is spelled "vender", as the field is; changing it changes the report's JSON.
  return WriteObject(w, "vender", v.Vender, "version", v.Version, "name", v.Name);
}

Status WriteJson(JsonWriter& w, const PatchInfo& v) {
  return WriteObject(w, "title", v.Title, "kb", v.Kb);
}

Status WriteJson(JsonWriter& w, const PcComplianceInfo& v) {
  // Patch is a JsonList: a list that never held an element is written as null, while an emptied
  // one gives [].
  return WriteObject(w, "isEnableFirewalld", v.IsEnableFirewalld, "isEnableShareFolder",
                     v.IsEnableShareFolder, "isQrvUesInstalled", v.IsQrvUesInstalled, "patch",
                     v.Patch);
}

Status WriteJson(JsonWriter& w, const PcAgentInfo& v) {
  return WriteObject(w, "apps", v.Apps, "host", v.Host, "netstat", v.Netstat, "nic", v.Nic,
                     "process", v.Process, "compliance", v.Compliance, "platform", v.Platform);
}

Status WriteJson(JsonWriter& w, const PcInfoReq& v) {
  return WriteObject(w, "device_id", v.DeviceId, "signature", v.Signature, "nonce", v.Nonce,
                     "timestamp", v.TimeStamp, "data", v.Data);
}

}  // namespace maro::posture
