from lab.peers.tests.fixtures import *  # noqa: F401,F403  (fixtures of the peers' self-tests)
