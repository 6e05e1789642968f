"""Lab controller, the posture report: POST /sag/agent/pcinfo/.

    {"device_id", "signature", "nonce", "timestamp", "data": {"apps", "host", "netstat", "nic",
     "process", "compliance", "platform"}}

Every object must have exactly its keys in the engine's field order (not alphabetical: the report
is written from records), every value its type: texts as strings, 32-bit integers and the time
stamp as whole numbers in range, 32-bit floats as finite numbers that a 32-bit float can hold,
flags as booleans, and each list either null (never filled) or an array. The signature is checked
against the device's client secret, the nonce must be 8 letters and the time stamp within the
allowed skew. A request that breaks a rule is refused with the first reason found."""
import hashlib
import hmac
import math
import string
import time

from lab.peers.common import is_int, json_type

PCINFO_PATH = "/sag/agent/pcinfo/"
# A report lists every process with its command line: far larger than the other requests.
MAX_PCINFO_BODY = 16 * 1024 * 1024

HEX = frozenset("0123456789abcdef")
LETTERS = frozenset(string.ascii_letters)
FLOAT32_MAX = 3.4028234663852886e38

# Types: "text", "int32", "int64", "float32", "bool", ("list", type) (null or an array),
# and records as tuples of (key, type) pairs.
MEMORY = (("rate", "float32"), ("total", "float32"), ("use", "float32"))
DISK = (("name", "text"), ("rate", "float32"), ("total", "float32"), ("use", "float32"))
HOST = (("ip", "text"), ("os", "text"), ("os_kernel", "text"), ("hostname", "text"),
        ("platform_version", "text"), ("bios_id", "text"), ("board_id", "text"),
        ("cpu_id", "text"), ("cpu_rate", "float32"), ("cpu_type", "text"), ("memory", MEMORY),
        ("service", "text"), ("disk", ("list", DISK)))
NETSTAT = (("state", "text"), ("local_ip", "text"), ("pid", "int32"), ("proto", "text"),
           ("local_port", "int32"))
NIC = (("mac", "text"), ("nic_name", "text"), ("address", ("list", "text")),
       ("v6_address", ("list", "text")))
PROCESS = (("username", "text"), ("process", "text"), ("pid", "int32"), ("cmdline", "text"),
           ("pprocess", "text"), ("ppid", "int32"))
APP = (("vender", "text"), ("version", "text"), ("name", "text"))
PATCH = (("title", "text"), ("kb", "text"))
COMPLIANCE = (("isEnableFirewalld", "bool"), ("isEnableShareFolder", "bool"),
              ("isQrvUesInstalled", "bool"), ("patch", ("list", PATCH)))
AGENT = (("apps", ("list", APP)), ("host", HOST), ("netstat", ("list", NETSTAT)),
         ("nic", ("list", NIC)), ("process", ("list", PROCESS)), ("compliance", COMPLIANCE),
         ("platform", "text"))
REQUEST = (("device_id", "text"), ("signature", "text"), ("nonce", "text"),
           ("timestamp", "int64"), ("data", AGENT))

NETSTAT_STATES = frozenset(("", "CLOSED", "LISTEN", "SYN_SENT", "SYN_RECEIVED", "ESTABLISHED",
                            "FIN_WAIT_1", "FIN_WAIT_2", "CLOSE_WAIT", "CLOSING", "LAST_ACK",
                            "TIME_WAIT", "DELETE"))


class BadReport(ValueError):
    """The first rule the report breaks; the text is the refusal's reason."""


def check_value(value, kind, where):
    """Checks value against kind; raises BadReport naming where it broke."""
    if isinstance(kind, tuple) and kind and kind[0] == "list":
        if value is None:
            return
        if not isinstance(value, list):
            raise BadReport(f"{where} is {json_type(value)} (want an array or null)")
        for i, element in enumerate(value):
            check_value(element, kind[1], f"{where}[{i}]")
        return
    if isinstance(kind, tuple):
        check_record(value, kind, where)
        return
    if kind == "text":
        if not isinstance(value, str):
            raise BadReport(f"{where} is {json_type(value)} (want a string)")
    elif kind in ("int32", "int64"):
        bits = 31 if kind == "int32" else 63
        if not is_int(value) or not -(1 << bits) <= value < (1 << bits):
            raise BadReport(f"{where} is {json_type(value)} {str(value)[:24]} (want a {kind})")
    elif kind == "float32":
        if isinstance(value, bool) or not isinstance(value, (int, float)) or not math.isfinite(
                value) or abs(value) > FLOAT32_MAX:
            raise BadReport(f"{where} is {json_type(value)} {str(value)[:24]} (want a 32-bit float)")
    elif kind == "bool":
        if not isinstance(value, bool):
            raise BadReport(f"{where} is {json_type(value)} (want a boolean)")
    else:  # pragma: no cover - the tables above name only these
        raise AssertionError(kind)


def check_record(value, fields, where):
    if not isinstance(value, dict):
        raise BadReport(f"{where} is {json_type(value)} (want an object)")
    want = [k for k, _ in fields]
    keys = list(getattr(value, "order", value.keys()))
    if keys != want:
        missing = [k for k in want if k not in keys]
        extra = [k[:32] for k in keys if k not in want]
        detail = (f"missing {missing}" if missing else f"extra {extra}" if extra
                  else f"order {keys}")
        raise BadReport(f"{where} keys: {detail} (want {want} in this order)")
    for key, kind in fields:
        check_value(value[key], kind, f"{where}.{key}")


def signature(secret, device, nonce):
    text = b"client_secret=" + secret + b"&device_id=" + device + b"&nonce=" + nonce
    return hashlib.md5(text).hexdigest()


def check_report(body, secret_of, max_skew, now=None):
    """body: the decoded request (objects remembering their key order); secret_of(device) gives
    the device's secret as bytes or raises. Raises BadReport (or what secret_of raises)."""
    check_record(body, REQUEST, "body")
    device = body["device_id"]
    secret = secret_of(device)
    nonce = body["nonce"]
    if len(nonce) != 8 or not set(nonce) <= LETTERS:
        raise BadReport(f"nonce {nonce[:16]!r} is not 8 letters")
    given = body["signature"]
    if len(given) != 32 or not set(given) <= HEX:
        raise BadReport("signature is not 32 lower-case hex digits")
    if not hmac.compare_digest(signature(secret, device.encode(), nonce.encode()), given):
        raise BadReport("signature does not match the device's client secret")
    off = (time.time() if now is None else now) - body["timestamp"]
    if abs(off) > max_skew:
        raise BadReport(f"timestamp {body['timestamp']} is {off:.0f} s off the clock "
                        f"(allowed {max_skew:g})")
    for i, entry in enumerate(body["data"]["netstat"] or []):
        if entry["proto"] not in ("tcp", "udp"):
            raise BadReport(f"body.data.netstat[{i}].proto {entry['proto'][:16]!r} "
                            "(want tcp or udp)")
        if entry["state"] not in NETSTAT_STATES:
            raise BadReport(f"body.data.netstat[{i}].state {entry['state'][:16]!r}")
        if not 0 <= entry["local_port"] <= 65535:
            raise BadReport(f"body.data.netstat[{i}].local_port {entry['local_port']}")
    if body["data"]["platform"] != "" or body["data"]["host"]["service"] != "":
        raise BadReport("body.data.platform and body.data.host.service must be empty")


def plain(value):
    """The report as plain JSON values (for the record)."""
    if isinstance(value, dict):
        return {k: plain(v) for k, v in value.items()}
    if isinstance(value, list):
        return [plain(v) for v in value]
    return value
