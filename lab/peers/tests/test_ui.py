"""The lab UI: every event body the engine posts is accepted and recorded, anything else refused
with a reason, tokens never recorded in clear."""
import http.client
import json

import pytest

from lab.peers import wire
from lab.peers.tests.fixtures import UI_TOKEN, ui_records


def post(addr, path, body, method="POST", content_type="application/json"):
    connection = http.client.HTTPConnection(*addr, timeout=10)
    try:
        data = body if isinstance(body, bytes) else json.dumps(body, ensure_ascii=False).encode()
        connection.request(method, path, body=data,
                           headers={"Content-Type": content_type, "Connection": "close"})
        response = connection.getresponse()
        return response.status, json.loads(response.read())
    finally:
        connection.close()


GOOD_POSTS = [
    ("/enginestart", {"action": "starthttp"}),
    ("/driver", {"error": 203, "error_description": "Proxy error"}),
    ("/error", {"error": 800, "error_description": "代理网关不可用，请检查网络或者联系管理员"}),
    ("/token", {"action": "knock_timeout"}),
    ("/token", {"action": "user_token"}),
    ("/token", {"action": "second_auth", "data": {"app_name": "crm", "auth_type": ["otp"]}}),
    ("/token", {"access_token": "app-token-1", "action": "app_token", "app_name": "crm",
                "error": 800, "error_description": "refused"}),
]


def test_ui_accepts_and_records_every_event(ui_peer):
    for path, body in GOOD_POSTS:
        status, answer = post(ui_peer.addr, path, dict(body, token=UI_TOKEN))
        assert (status, answer) == (200, {"ok": True}), (path, body)
    records = ui_records(ui_peer)
    assert [r["path"] for r in records] == [p for p, _ in GOOD_POSTS]
    assert all(r["result"] == "accepted" for r in records)
    assert records[0]["body"] == {"action": "starthttp", "token": wire.fingerprint(UI_TOKEN)}
    assert records[2]["body"]["error_description"] == GOOD_POSTS[2][1]["error_description"]
    assert records[6]["body"]["access_token"] == wire.fingerprint("app-token-1")
    assert UI_TOKEN not in ui_peer.record.read_text(encoding="utf-8")


@pytest.mark.parametrize("path,body,kwargs,reason", [
    ("/token", {"action": "knock_timeout", "token": "other"}, {}, "is not the engine's"),
    ("/token", {"action": "knock_timeout"}, {}, "no token"),
    ("/status", {"action": "knock_timeout", "token": UI_TOKEN}, {}, "path"),
    ("/token", {"action": "knock_timeout", "token": UI_TOKEN}, {"method": "PUT"}, "method"),
    ("/token", {"action": "knock_timeout", "token": UI_TOKEN},
     {"content_type": "text/plain"}, "content type"),
    ("/token", b"{not json", {}, "not JSON"),
    ("/driver", {"error": 800, "error_description": "Proxy error", "token": UI_TOKEN}, {},
     "error 800 (want 203)"),
    ("/error", {"error": "800", "error_description": "x", "token": UI_TOKEN}, {},
     "error is not a number"),
    ("/token", {"action": "knock", "token": UI_TOKEN}, {}, "action"),
    ("/enginestart", {"action": "starthttp", "token": UI_TOKEN, "extra": 1}, {}, "keys"),
])
def test_ui_refuses_what_the_engine_never_posts(ui_peer, path, body, kwargs, reason):
    status, answer = post(ui_peer.addr, path, body, **kwargs)
    assert status == 400 and reason in answer["reason"], answer
    records = ui_records(ui_peer)
    assert len(records) == 1 and records[0]["result"] == "rejected"
    assert reason in records[0]["reason"]
