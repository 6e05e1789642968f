"""Network namespaces for end-to-end tests: made by the test, removed afterwards even on failure."""
import os
import subprocess
import uuid

from conftest import require_e2e_or_skip


def can_run_namespaces():
    if os.geteuid() != 0:
        return "needs root for network namespaces and TUN devices"
    if not os.path.exists("/dev/net/tun"):
        return "needs /dev/net/tun"
    return None


class Netns:
    """One network namespace with its loopback up."""

    def __init__(self, prefix="maro"):
        reason = can_run_namespaces()
        if reason:
            require_e2e_or_skip(reason)
        self.name = f"{prefix}-{uuid.uuid4().hex[:8]}"

    def __enter__(self):
        subprocess.run(["ip", "netns", "add", self.name], check=True)
        self.run(["ip", "link", "set", "lo", "up"])
        return self

    def __exit__(self, *exc):
        subprocess.run(["ip", "netns", "del", self.name], check=False)

    def cmd(self, args):
        return ["ip", "netns", "exec", self.name, *args]

    def run(self, args, check=True, timeout=20, **kwargs):
        return subprocess.run(self.cmd(args), check=check, timeout=timeout, capture_output=True,
                              text=True, **kwargs)

    def popen(self, args, **kwargs):
        return subprocess.Popen(self.cmd(args), **kwargs)

    def nstat(self):
        """Kernel counters of the namespace, absolute values, as a dict."""
        out = self.run(["nstat", "-az", "--json"]).stdout
        import json
        data = json.loads(out)
        counters = {}
        for table in data.values():
            counters.update(table)
        return counters
