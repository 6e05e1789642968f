"""The lab peers' self-tests (lab/peers/tests) collected with the end-to-end tests, so that a peer
that misreads a byte fails the test command before any engine test relies on it. They need no
root: every peer listens on loopback only."""
import pathlib
import sys

ROOT = pathlib.Path(__file__).resolve().parents[2]
if str(ROOT) not in sys.path:
    sys.path.insert(0, str(ROOT))

# Fixtures first, then the tests of each peer (their names are unique across the modules).
from lab.peers.tests.fixtures import *  # noqa: E402,F401,F403
from lab.peers.tests.test_wire import *  # noqa: E402,F401,F403
from lab.peers.tests.test_app_server import *  # noqa: E402,F401,F403
from lab.peers.tests.test_app_gateway import *  # noqa: E402,F401,F403
from lab.peers.tests.test_global_gateway import *  # noqa: E402,F401,F403
from lab.peers.tests.test_controller import *  # noqa: E402,F401,F403
from lab.peers.tests.test_controller_pcinfo import *  # noqa: E402,F401,F403
from lab.peers.tests.test_ui import *  # noqa: E402,F401,F403
