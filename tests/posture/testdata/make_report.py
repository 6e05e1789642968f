# Writes report.json: the fixture machine of collection_test.cpp as the controller must receive it,
# encoded here independently of the C++ writer (field order, float32 shortest form, null lists,
# escaping as Go's encoding/json does). Run: python3 make_report.py > report.json
import struct, sys

def f32(x): return struct.unpack('<f', struct.pack('<f', x))[0]

def fmt32(x):
    x = f32(x)
    if x == 0: return "0"
    for p in range(0, 10):
        s = '%.*e' % (p, x)
        if f32(float(s)) == x: break
    mant, exp = s.split('e'); exp = int(exp)
    digits = mant.replace('.', '').replace('-', '')
    digits = digits.rstrip('0') or '0'
    neg = x < 0
    a = abs(x)
    if 1e-6 <= a < 1e21:
        # fixed notation with exactly these digits
        point = exp + 1
        if point <= 0: t = '0.' + '0' * (-point) + digits
        elif point >= len(digits): t = digits + '0' * (point - len(digits))
        else: t = digits[:point] + '.' + digits[point:]
    else:
        t = digits[0] + ('.' + digits[1:] if len(digits) > 1 else '') + 'e' + ('-' if exp < 0 else '+') + '%d' % abs(exp)
    return ('-' if neg else '') + t

def jstr(b):
    if isinstance(b, str): b = b.encode('utf-8', 'surrogatepass')
    s = b.decode('utf-8', 'replace')
    out = ['"']
    for ch in s:
        o = ord(ch)
        if ch == '"': out.append('\\"')
        elif ch == '\\': out.append('\\\\')
        elif ch == '\n': out.append('\\n')
        elif ch == '\r': out.append('\\r')
        elif ch == '\t': out.append('\\t')
        elif o < 0x20 or ch in '<>&' or o in (0x2028, 0x2029, 0xfffd):
            out.append('\\u%04x' % o)
        else: out.append(ch)
    out.append('"')
    return ''.join(out)

class F(float): pass   # a float32 field
NULL = object()

def enc(v):
    if v is NULL or v is None: return 'null'
    if isinstance(v, bool): return 'true' if v else 'false'
    if isinstance(v, F): return fmt32(v)
    if isinstance(v, int): return str(v)
    if isinstance(v, (str, bytes)): return jstr(v)
    if isinstance(v, list): return '[' + ','.join(enc(i) for i in v) + ']'
    if isinstance(v, tuple):  # ordered object: tuple of (key, value)
        return '{' + ','.join(jstr(k) + ':' + enc(x) for k, x in v) + '}'
    raise TypeError(v)

G = 2.0 ** -30
def disk(name, total, free):
    used = total - free if total > free else 0
    rate = 0.0 if total == 0 else f32(used / total * 100.0)
    return (("name", name), ("rate", F(rate)), ("total", F(f32(f32(total) * G))), ("use", F(f32(f32(used) * G))))

mem_total, mem_avail = 16 * 2**30, 4 * 2**30
mu, mt = f32(mem_total - mem_avail), f32(mem_total)
mem = (("rate", F(f32(f32(mu / mt) * 100))), ("total", F(f32(mt * G))), ("use", F(f32(mu * G))))

host = (("ip", "192.0.2.10"), ("os", "Microsoft Windows 11 Pro"),
        ("os_kernel", "10.0.22631 Build 22631"), ("hostname", "pc-01"),
        ("platform_version", "10.0.22631 Build 22631"),
        ("bios_id", "  \r\rABC123  \r\r\r"), ("board_id", ""),
        ("cpu_id", "BFEBFBFF000906EA"), ("cpu_rate", F(12.5)),
        ("cpu_type", "Intel(R) Core(TM) i7-8700 CPU @ 3.20GHz"), ("memory", mem),
        ("service", ""),
        ("disk", [disk("C:", 500107862016, 123456789012), disk("D:", 0, 0), disk("F:", 1000, 0)]))

apps = [
    (("vender", 'Acme "Tools" <Ltd> & Co'), ("version", "1.0.2"), ("name", "Zip\tPro")),
    (("vender", ""), ("version", ""), ("name", "")),
    (("vender", "M\u00fcller & S\u00f6hne"), ("version", "2"), ("name", "")),
]
netstat = [
    (("state", "LISTEN"), ("local_ip", "0.0.0.0"), ("pid", 4), ("proto", "tcp"), ("local_port", 135)),
    (("state", "ESTABLISHED"), ("local_ip", "2001:db8::5"), ("pid", 100), ("proto", "tcp"), ("local_port", 49703)),
    (("state", ""), ("local_ip", "192.0.2.10"), ("pid", 100), ("proto", "udp"), ("local_port", 53)),
    (("state", ""), ("local_ip", "::"), ("pid", 0), ("proto", "tcp"), ("local_port", 5355)),
]
nic = [
    (("mac", "00:1a:2b:3c:4d:5e"), ("nic_name", "Ethernet"), ("address", ["192.0.2.10", "198.51.100.7"]),
     ("v6_address", ["fe80::1", "2001:db8::5"])),
    (("mac", ""), ("nic_name", "Loopback Pseudo-Interface 1"), ("address", NULL), ("v6_address", NULL)),
]
process = [
    (("username", ""), ("process", ""), ("pid", 4), ("cmdline", ""), ("pprocess", ""), ("ppid", 0)),
    (("username", "NT AUTHORITY\\SYSTEM"), ("process", "C:\\Windows\\System32\\svchost.exe"), ("pid", 100),
     ("cmdline", 'svchost.exe -k "net svc"\x01'), ("pprocess", ""), ("ppid", 4)),
    (("username", "PC-01\\alice"), ("process", "C:\\Apps\\tool.exe"), ("pid", 200),
     ("cmdline", "tool.exe"), ("pprocess", "C:\\Windows\\System32\\svchost.exe"), ("ppid", 100)),
    (("username", "PC-01\\alice"), ("process", "C:\\Apps\\orphan.exe"), ("pid", 300),
     ("cmdline", b"orphan.exe \xe2\x80\xa8\xe2\x80\xa9 \xff \xed\xa0\x80"), ("pprocess", ""), ("ppid", 0)),
]
compliance = (("isEnableFirewalld", True), ("isEnableShareFolder", True), ("isQrvUesInstalled", True),
              ("patch", [(("title", "2023-10 Cumulative Update"), ("kb", "KB5031356")),
                         (("title", "Other"), ("kb", "KB1")), (("title", ""), ("kb", ""))]))
data = (("apps", apps), ("host", host), ("netstat", netstat), ("nic", nic), ("process", process),
        ("compliance", compliance), ("platform", ""))
req = (("device_id", "0123456789abcdef0123456789abcdef"), ("signature", "fedcba9876543210fedcba9876543210"),
       ("nonce", "AbCdEfGh"), ("timestamp", 1700000000), ("data", data))
sys.stdout.write(enc(req))
