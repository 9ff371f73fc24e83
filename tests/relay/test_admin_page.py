"""The operator's page at /admin/: its access rules over plain HTTP, its live
event stream, and the page itself in headless Chromium driven through the
DevTools protocol.

The browser loads only the relay under test on 127.0.0.1. Every other host
name resolves to nothing and every other request goes to a proxy address on
loopback where nothing listens, so nothing leaves the machine."""

import base64
import json
import os
import re
import shutil
import struct
import subprocess
import time
from pathlib import Path
from urllib.parse import urljoin

import pytest
from redis_support import RedisServer
from relay_support import (
    RawMember,
    challenge_of,
    frame,
    hello_text,
    identity,
    join,
    metrics,
    open_ws,
    proven,
    recv_all,
    request,
    signing_key,
    wait_members,
    wait_until,
)
from websockets.sync.client import connect

TOKEN = "admin-token-for-page-tests-7"
ADMIN = {"Authorization": "Bearer " + TOKEN}
# Above 2**53: a page that kept ids as JavaScript numbers would show and
# ground a neighbouring id.
HIGH_ID = 0xFEDC_BA98_7654_3211
HOSTILE_ROOM = "<img src=x onerror=alert(1)>"
REASONS = ["DistributionalDrift", "BoundNotEstablished", "PrimitiveGrounding", "DerivationConflict"]
CHROMIUM = shutil.which("chromium") or "/usr/bin/chromium"
BROWSER_TIMEOUT_S = 30.0


def conviction(node):
    return struct.pack(">BQ", 4, node)


def escalation(reason_code, escalation_id):
    return struct.pack(">BBQ", 6, reason_code + 1, escalation_id)


def grounding(escalation_id):
    return struct.pack(">BQ", 7, escalation_id)


def node(seed):
    return identity(seed)[1]


def hexed(number):
    """A node number as the demo prints it."""
    return f"{number:#018x}"


@pytest.fixture
def admin_relay(relay_factory):
    return relay_factory(env={"TAVRIN_RELAY_ADMIN_TOKEN": TOKEN})


def listed(relay):
    status, body, _ = request(relay, "GET", "/admin/rooms", headers=ADMIN)
    assert status == 200, body
    return {room["name"]: room for room in json.loads(body)["rooms"]}


# --- Access rules over HTTP ---------------------------------------------------

PAGE_FILES = {"/admin/": "text/html", "/admin/admin.js": "text/javascript",
              "/admin/admin.css": "text/css"}


def test_page_files_are_served_with_a_strict_policy_and_hold_no_inline_code(admin_relay):
    for path, mime in PAGE_FILES.items():
        status, body, headers = request(admin_relay, "GET", path)
        assert status == 200, path
        assert headers["Content-Type"].split(";")[0] == mime
        assert headers["X-Content-Type-Options"] == "nosniff"
        policy = dict(part.strip().split(" ", 1) for part in headers["Content-Security-Policy"].split(";"))
        assert policy["default-src"] == "'none'"
        assert policy["script-src"] == "'self'"
        assert policy["style-src"] == "'self'"
        assert policy["frame-ancestors"] == "'none'"
        assert not any("unsafe" in v or "*" in v for v in policy.values())
        assert headers["Cache-Control"] == "no-store"
        assert TOKEN.encode() not in body
    _, html, _ = request(admin_relay, "GET", "/admin/")
    html = html.decode()
    # Every script has a src and no element has an event handler attribute:
    # the policy would block them anyway, so they could only be dead code.
    for tag in re.findall(r"<script\b[^>]*>", html):
        assert "src=" in tag
    assert not re.search(r"\son\w+\s*=", html)
    assert "javascript:" not in html
    # The script puts text into the page only as text.
    _, script, _ = request(admin_relay, "GET", "/admin/admin.js")
    for sink in (b"innerHTML", b"outerHTML", b"insertAdjacentHTML", b"document.write", b"eval("):
        assert sink not in script


@pytest.mark.parametrize("method", ["POST", "PUT", "DELETE"])
def test_page_files_are_read_only(admin_relay, method):
    status, _, headers = request(admin_relay, method, "/admin/")
    assert status == 405
    assert headers["X-Content-Type-Options"] == "nosniff"


@pytest.mark.parametrize("path", ["/admin/", "/admin/admin.js", "/admin/admin.css", "/admin/events"])
def test_page_is_absent_when_the_admin_api_is_off(relay, path):
    status, body, _ = request(relay, "GET", path, headers=ADMIN)
    assert (status, body) == (404, b"not found\n")


@pytest.mark.parametrize("method", ["GET", "HEAD"])
def test_admin_without_the_slash_redirects_to_the_page(admin_relay, method):
    status, body, headers = request(admin_relay, method, "/admin")
    assert status == 301
    # Relative, so that it resolves to /admin/ behind a proxy's prefix too.
    assert urljoin(admin_relay.http_url + "/admin", headers["Location"]) == admin_relay.http_url + "/admin/"
    assert headers["X-Content-Type-Options"] == "nosniff"
    assert TOKEN.encode() not in body


def test_a_conviction_is_credited_to_a_member_other_than_the_convicted(admin_relay):
    """An equivocator's replica reports its own conviction first; the listing names who else saw it."""
    liar, honest, later = (join(admin_relay, "r", seed=s) for s in (9, 2, 3))
    wait_members(admin_relay, 3)
    for member, count in ((liar, 1), (honest, 2), (later, 3)):
        member.send(conviction(node(9)))
        wait_until(lambda count=count: metrics(admin_relay)["tavrin_relay_notices_total"] == count,
                   what="the notice")
    assert listed(admin_relay)["r"]["convicted"] == [{"node_id": node(9), "reported_by": node(2), "reports": 3}]
    # Alone, the convicted node's own report is still shown (nobody else has spoken).
    solo = join(admin_relay, "s", seed=9)
    wait_members(admin_relay, 4)
    solo.send(conviction(node(9)))
    wait_until(lambda: metrics(admin_relay)["tavrin_relay_notices_total"] == 4, what="the notice")
    assert listed(admin_relay)["s"]["convicted"] == [{"node_id": node(9), "reported_by": node(9), "reports": 1}]


def test_rooms_without_members_leave_the_listing_unless_escalations_are_open(relay_factory):
    """After the grace period a room that emptied drops out; one with an open escalation stays, orphaned."""
    relay = relay_factory(env={"TAVRIN_RELAY_ADMIN_TOKEN": TOKEN}, room_grace=1)
    quiet, open_, settled, busy = (join(relay, name, seed=i)
                                   for i, name in enumerate(["quiet", "open", "settled", "busy"]))
    wait_members(relay, 4)
    quiet.send(conviction(node(8)))
    open_.send(escalation(1, 11))
    settled.send(escalation(0, 12))
    settled.send(grounding(12))
    wait_until(lambda: metrics(relay)["tavrin_relay_notices_total"] == 4, what="the notices")
    assert {name: room["orphaned"] for name, room in listed(relay).items()} == {
        "busy": False, "open": False, "quiet": False, "settled": False}
    for member in (quiet, open_, settled):
        member.close()
    wait_members(relay, 1)
    # Within the grace period every room is still there.
    assert set(listed(relay)) == {"busy", "open", "quiet", "settled"}
    def after_grace():
        rooms = listed(relay)
        return rooms if set(rooms) == {"busy", "open"} else None

    rooms = wait_until(after_grace, what="the empty rooms to leave the listing")
    assert (rooms["open"]["orphaned"], rooms["busy"]["orphaned"]) == (True, False)
    assert rooms["open"]["escalations"][0]["grounded"] is False
    # A member coming back makes the room an ordinary one again.
    join(relay, "open", seed=7)
    wait_members(relay, 2)
    assert listed(relay)["open"]["orphaned"] is False


NAMES = [("alice", "alice"), ("agent_7 \u00e9t\u00e9", "agent_7 \u00e9t\u00e9"), ("x" * 64, "x" * 64),
         ("x" * 65, None), ("", None), ("two\nlines", None), (42, None), (None, None)]


@pytest.mark.parametrize("claimed, kept", NAMES, ids=[repr(n)[:12] for n, _ in NAMES])
def test_a_claimed_name_is_listed_and_a_bad_one_dropped_without_refusing_the_member(admin_relay, claimed, kept):
    ws = open_ws(admin_relay.ws_url)
    extra = {} if claimed is None else {"name": claimed}
    ws.send(hello_text("named", 5, **extra))
    wait_members(admin_relay, 1)
    (member,) = listed(admin_relay)["named"]["members"]
    assert member["node_id"] == node(5)
    assert member.get("name") == kept


BAD_AUTH = [None, "Bearer wrong", "Bearer " + TOKEN + "x", "Basic " + TOKEN]


@pytest.mark.parametrize("authorization", BAD_AUTH)
def test_event_stream_wants_the_token(admin_relay, authorization):
    join(admin_relay, "r", seed=1)
    wait_members(admin_relay, 1)
    headers = {"Authorization": authorization} if authorization else {}
    status, body, reply_headers = request(admin_relay, "GET", "/admin/events", headers=headers)
    assert status == 401
    assert reply_headers["WWW-Authenticate"] == "Bearer"
    assert reply_headers["X-Content-Type-Options"] == "nosniff"
    assert b"rooms" not in body


def as_numbers(value):
    """The event's JSON with every all-digit string read back as an integer."""
    if isinstance(value, list):
        return [as_numbers(v) for v in value]
    if isinstance(value, dict):
        return {k: as_numbers(v) for k, v in value.items()}
    return int(value) if isinstance(value, str) and value.isdigit() else value


def first_events(relay, count, timeout=20.0):
    """The data of the first `count` events of /admin/events, parsed."""
    import http.client

    conn = http.client.HTTPConnection("127.0.0.1", relay.port, timeout=timeout)
    try:
        conn.request("GET", "/admin/events", headers=ADMIN)
        resp = conn.getresponse()
        assert resp.status == 200
        assert resp.getheader("Content-Type") == "text/event-stream"
        assert resp.getheader("Cache-Control") == "no-store"
        events, block = [], []
        while len(events) < count:
            line = resp.fp.readline().decode()
            assert line, "the stream ended"
            if line.strip():
                block.append(line.rstrip("\n"))
                continue
            data = [x[5:].lstrip(" ") for x in block if x.startswith("data:")]
            assert not any(x.startswith("event:") for x in block), block
            if data:
                events.append(json.loads("\n".join(data)))
            block = []
        return events
    finally:
        conn.close()


def test_event_stream_carries_the_listing_with_every_integer_as_text(admin_relay):
    a = join(admin_relay, "alpha", seed=1)
    join(admin_relay, "alpha", seed=2)
    wait_members(admin_relay, 2)
    a.send(escalation(1, HIGH_ID))
    a.send(conviction(2**64 - 1))
    wait_until(lambda: metrics(admin_relay)["tavrin_relay_notices_total"] == 2, what="notices")

    (event,) = first_events(admin_relay, 1)
    (room,) = event["rooms"]
    assert room["name"] == "alpha"
    assert sorted(m["node_id"] for m in room["members"]) == sorted([str(node(1)), str(node(2))])
    assert room["escalations"] == [{"id": str(HIGH_ID), "reason": REASONS[1], "grounded": False,
                                    "reported_by": str(node(1)), "reports": "1"}]
    assert room["convicted"][0]["node_id"] == str(2**64 - 1)
    # Integers aside, the listing is the admin API's.
    assert as_numbers(event["rooms"]) == list(listed(admin_relay).values())
    assert "tavrin_relay_members 2" in event["metrics"].splitlines()
    assert event["cluster"] is False


def test_members_count_their_frames_and_the_frames_dropped_for_them(admin_relay):
    slow = RawMember(admin_relay, "r", seed=9, rcvbuf=4096)
    sender = join(admin_relay, "r", seed=3)
    join(admin_relay, "elsewhere", seed=4)
    wait_members(admin_relay, 3)
    total = 2000
    for seq in range(total):
        sender.send(frame(0, seq.to_bytes(4, "big") * 1024))
    wait_until(lambda: metrics(admin_relay)["tavrin_relay_dropped_frames_total"], what="drops")
    wait_until(lambda: metrics(admin_relay)["tavrin_relay_frames_in_total"] == total, what="frames")

    rooms = listed(admin_relay)
    members = {m["node_id"]: m for m in rooms["r"]["members"]}
    assert (members[node(3)]["frames"], members[node(3)]["drops"]) == (total, 0)
    assert members[node(9)]["frames"] == 0
    assert members[node(9)]["drops"] == metrics(admin_relay)["tavrin_relay_dropped_frames_total"]
    assert [(m["frames"], m["drops"]) for m in rooms["elsewhere"]["members"]] == [(0, 0)]


def test_event_stream_of_a_cluster_relay_shows_every_relays_members(relay_factory, tmp_path):
    redis = RedisServer(tmp_path / "redis").start()
    try:
        r0, r1 = (relay_factory(env={"TAVRIN_RELAY_ADMIN_TOKEN": TOKEN}, redis=redis.url, relay_id=name)
                  for name in ("r0", "r1"))
        for r in (r0, r1):
            wait_until(lambda r=r: metrics(r).get("tavrin_relay_redis_up") == 1, what="the relay on Redis")
        a, b = join(r0, "alpha", seed=1), join(r1, "alpha", seed=2)
        # Frames cross once both relays listen on the room's channel.
        wait_until(lambda: redis.ask("PUBSUB", "NUMSUB", "tavrin:room:alpha")[1] == 2,
                   what="both relays on the room")
        for seq in range(3):
            a.send(frame(0, bytes([seq])))
        assert recv_all(b, 3) == [frame(0, bytes([seq])) for seq in range(3)]

        # The frame counters of another relay's members arrive with its next
        # refresh of their records.
        def view():
            (event,) = first_events(r1, 1)
            (room,) = event["rooms"]
            members = {m["node_id"]: m for m in room["members"]}
            return event if members.get(str(node(1)), {}).get("frames") == "3" else None

        event = wait_until(view, what="r0's counters in r1's view")
        assert event["cluster"] is True
        assert sorted((m["relay"], m["node_id"], m["frames"]) for m in event["rooms"][0]["members"]) == [
            ("r0", str(node(1)), "3"), ("r1", str(node(2)), "0")]
    finally:
        redis.kill()


# --- The page in a browser ----------------------------------------------------


class DevTools:
    """One headless Chromium and one page of it, over the DevTools protocol."""

    def __init__(self, workdir):
        if not os.access(CHROMIUM, os.X_OK):
            pytest.skip(f"chromium not installed at {CHROMIUM} (scripts/setup.sh installs it)")
        self.workdir = Path(workdir)
        profile = self.workdir / "chromium-profile"
        profile.mkdir(parents=True)
        args = [
            CHROMIUM, "--headless=new", "--remote-debugging-port=0", f"--user-data-dir={profile}",
            "--no-first-run", "--no-default-browser-check", "--disable-gpu", "--disable-extensions",
            "--disable-background-networking", "--disable-component-update", "--disable-sync",
            "--disable-default-apps", "--disable-domain-reliability", "--no-pings",
            "--disable-client-side-phishing-detection", "--metrics-recording-only",
            "--disable-features=Translate,OptimizationHints,MediaRouter,AutofillServerCommunication",
            # Loopback addresses bypass a proxy; everything else meets a dead one.
            "--proxy-server=http://127.0.0.1:9", "--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1",
            "--window-size=1400,1300", "about:blank",
        ]
        # Chromium's sandbox refuses to start as root.
        if os.geteuid() == 0:
            args.insert(1, "--no-sandbox")
        self.log = open(self.workdir / "chromium.log", "wb")
        self.proc = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=self.log, stderr=self.log)
        self.ws = None
        try:
            port_file = profile / "DevToolsActivePort"
            wait_until(lambda: port_file.exists() and len(port_file.read_text().split()) == 2,
                       timeout=BROWSER_TIMEOUT_S, what="chromium's DevTools port")
            port, path = port_file.read_text().split()
            self.ws = connect(f"ws://127.0.0.1:{port}{path}", max_size=None, proxy=None, open_timeout=10)
            self.ws.__enter__()
            self.next_id = 0
            self.events = []
            target = self.call("Target.createTarget", url="about:blank")["targetId"]
            self.session = self.call("Target.attachToTarget", targetId=target, flatten=True)["sessionId"]
            for domain in ("Page", "Runtime"):
                self.call(domain + ".enable", session=self.session)
        except BaseException:
            self.close()
            raise

    def call(self, method, session=None, **params):
        self.next_id += 1
        message = {"id": self.next_id, "method": method, "params": params}
        if session:
            message["sessionId"] = session
        self.ws.send(json.dumps(message))
        deadline = time.monotonic() + BROWSER_TIMEOUT_S
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError(f"no answer to {method}")
            reply = json.loads(self.ws.recv(timeout=left))
            if reply.get("id") == self.next_id:
                assert "error" not in reply, reply["error"]
                return reply["result"]
            if "method" in reply:
                self.events.append(reply)

    def page(self, method, **params):
        return self.call(method, session=self.session, **params)

    def js(self, expression):
        result = self.page("Runtime.evaluate", expression=expression, returnByValue=True, awaitPromise=True)
        assert "exceptionDetails" not in result, result["exceptionDetails"]
        return result["result"].get("value")

    def wait(self, expression, what):
        return wait_until(lambda: self.js(expression), timeout=BROWSER_TIMEOUT_S, what=what)

    def open(self, url):
        self.page("Page.navigate", url=url)
        self.wait("document.readyState === 'complete' && location.href !== 'about:blank'", "the page")

    def click(self, selector):
        """A real mouse click in the middle of the element."""
        box = self.js(f"""(() => {{
            const e = document.querySelector({json.dumps(selector)});
            if (!e) return null;
            e.scrollIntoView({{block: "center"}});
            const r = e.getBoundingClientRect();
            return [r.x + r.width / 2, r.y + r.height / 2];
        }})()""")
        assert box, f"nothing matches {selector}"
        for kind in ("mousePressed", "mouseReleased"):
            self.page("Input.dispatchMouseEvent", type=kind, x=box[0], y=box[1], button="left", clickCount=1)

    def type(self, selector, text):
        self.js(f"document.querySelector({json.dumps(selector)}).focus()")
        self.page("Input.insertText", text=text)

    def table(self, table_id):
        """The text of each body row of a table, cell by cell."""
        return self.js(f"""[...document.querySelectorAll("#{table_id} tbody tr")]
            .map(tr => [...tr.cells].map(td => td.textContent))""")

    def screenshot(self, path):
        data = self.page("Page.captureScreenshot", format="png", captureBeyondViewport=True)["data"]
        Path(path).write_bytes(base64.b64decode(data))
        return path

    def dialogs(self):
        return [e for e in self.events if e["method"] == "Page.javascriptDialogOpening"]

    def close(self):
        if self.ws is not None:
            try:
                self.ws.close()
            except Exception:  # the browser may be gone already
                pass
        self.proc.kill()
        self.proc.wait(timeout=10)
        self.log.close()


@pytest.fixture
def browser(tmp_path):
    b = DevTools(tmp_path)
    yield b
    b.close()


def sign_in(browser, relay, token):
    browser.open(relay.http_url + "/admin/")
    browser.wait("!document.getElementById('login').hidden", "the sign-in form")
    browser.type("#token", token)
    browser.click("#login button")


def keep_screenshot(path):
    """TAVRIN_ADMIN_SCREENSHOT names where to copy the picture for the docs."""
    target = os.environ.get("TAVRIN_ADMIN_SCREENSHOT")
    if target:
        shutil.copyfile(path, target)


def test_operator_sees_rooms_members_and_notices_and_grounds_an_escalation(admin_relay, browser, tmp_path):
    a1, a2 = join(admin_relay, "alpha", seed=1), open_ws(admin_relay.ws_url)
    # A member that names itself, the name proven with its key.
    a2.send(proven(hello_text("alpha", 2, name="agent_2"), challenge_of(a2), signing_key(2)))
    hostile = join(admin_relay, HOSTILE_ROOM, seed=3)
    wait_members(admin_relay, 3)
    a1.send(frame(0, b"a state"))
    assert recv_all(a2, 1) == [frame(0, b"a state")]
    a1.send(escalation(0, HIGH_ID))
    # a1's report must come first to be the one named.
    wait_until(lambda: metrics(admin_relay)["tavrin_relay_notices_total"] == 1, what="a1's notice")
    a2.send(escalation(0, HIGH_ID))
    a2.send(conviction(node(9)))
    hostile.send(escalation(2, 7))
    wait_until(lambda: metrics(admin_relay)["tavrin_relay_notices_total"] == 4, what="the notices")

    sign_in(browser, admin_relay, TOKEN)
    browser.wait("document.querySelectorAll('#rooms tbody tr').length === 2", "the rooms")
    # Room names sort bytewise, so the hostile one comes first and is the
    # room selected at the start.
    assert browser.table("rooms") == [[HOSTILE_ROOM, "1", "0", "1", "0"], ["alpha", "2", "1", "1", "0"]]
    assert browser.js("document.getElementById('detail-name').textContent") == HOSTILE_ROOM
    # The hostile name is text: no element was made of it and no script ran.
    assert browser.js("document.querySelectorAll('img').length") == 0
    assert browser.dialogs() == []

    browser.click("#rooms tbody tr:nth-child(2) button")
    browser.wait("document.getElementById('detail-name').textContent === 'alpha'", "alpha's members")
    members = {row[0]: row for row in browser.table("members")}
    assert set(members) == {hexed(node(1)), "agent_2 " + hexed(node(2))}
    assert browser.js("document.querySelector('#members td.node .proven').title").endswith("node's key")
    for row in members.values():
        assert row[1:3] == ["verified", "this relay"]
        assert re.fullmatch(r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d UTC", row[3])
    assert (members[hexed(node(1))][4:], members["agent_2 " + hexed(node(2))][4:]) == (["1", "0"], ["0", "0"])

    assert browser.table("escalations") == [
        [HOSTILE_ROOM, "7", REASONS[2], hexed(node(3)), "1", "open", "Confirm"],
        ["alpha", str(HIGH_ID), REASONS[0], hexed(node(1)), "2", "open", "Confirm"],
    ]
    assert browser.table("convictions") == [["alpha", hexed(node(9)), "agent_2 " + hexed(node(2)), "1"]]
    counters = dict(zip(browser.js("[...document.querySelectorAll('#counters dt')].map(e => e.textContent)"),
                        browser.js("[...document.querySelectorAll('#counters dd')].map(e => e.textContent)")))
    assert (counters["members"], counters["rooms"], counters["notices_total"]) == ("3", "2", "4")
    browser.screenshot(tmp_path / "admin-open.png")

    browser.click(f"button.confirm[data-id='{HIGH_ID}']")
    request_frame = b"\x08" + HIGH_ID.to_bytes(8, "big")
    assert recv_all(a1, 1) == [request_frame]
    assert recv_all(a2, 1) == [request_frame]
    browser.wait("document.querySelector('#grounding-log li').textContent.includes('sent to 2 members')",
                 "the ground request's answer")
    # A replica that grounds the escalation says so with its notice.
    a1.send(grounding(HIGH_ID))
    browser.wait("document.querySelector('#grounding-log li.done') !== null", "the grounding notice")
    assert browser.js("document.querySelector('#grounding-log li.done').textContent") == (
        f"Escalation {HIGH_ID} in room alpha: grounding notice received from node {hexed(node(1))}")
    rows = browser.table("escalations")
    assert rows[0] == [HOSTILE_ROOM, "7", REASONS[2], hexed(node(3)), "1", "open", "Confirm"]
    assert rows[1] == ["alpha", str(HIGH_ID), REASONS[0], hexed(node(1)), "2",
                       f"grounded (node {hexed(node(1))})", ""]
    assert browser.dialogs() == []
    # The hostile room's member got nothing: the request went to alpha only.
    with pytest.raises(TimeoutError):
        hostile.recv(timeout=0.3)
    keep_screenshot(browser.screenshot(tmp_path / "admin-grounded.png"))
    # The token stays out of the address and cookies.
    assert TOKEN not in browser.js("location.href")
    assert browser.js("document.cookie") == ""


def test_a_wrong_token_shows_an_error_and_loads_nothing(admin_relay, browser, tmp_path):
    member = join(admin_relay, "alpha", seed=1)
    wait_members(admin_relay, 1)
    member.send(escalation(0, 5))
    wait_until(lambda: metrics(admin_relay)["tavrin_relay_notices_total"] == 1, what="the notice")

    sign_in(browser, admin_relay, "not-the-token")
    browser.wait("!document.getElementById('login-error').hidden", "the error")
    assert "not accept" in browser.js("document.getElementById('login-error').textContent")
    assert browser.js("document.getElementById('board').hidden") is True
    for table in ("rooms", "members", "escalations", "convictions"):
        assert browser.table(table) == []
    assert browser.js("sessionStorage.length") == 0
    browser.screenshot(tmp_path / "admin-wrong-token.png")

    # The right token then opens the page without reloading it.
    browser.type("#token", TOKEN)
    browser.click("#login button")
    browser.wait("document.querySelectorAll('#rooms tbody tr').length === 1", "the rooms")
    assert browser.js("document.getElementById('login-error').hidden") is True


def test_many_members_are_shown_a_page_at_a_time_and_can_be_filtered(admin_relay, browser):
    # More members than one page holds; the pager and the filter keep a room
    # of a thousand just as readable.
    count = 120
    clients = [join(admin_relay, "crowd", seed=seed) for seed in range(count)]
    wait_members(admin_relay, count)
    sign_in(browser, admin_relay, TOKEN)
    browser.wait("document.querySelectorAll('#members tbody tr').length > 0", "the members")
    assert len(browser.table("members")) == 50
    assert browser.js("document.querySelector('#members-pager span').textContent") == f"1-50 of {count}"
    browser.click("#members-pager button:last-child")
    browser.wait("document.querySelector('#members-pager span').textContent === '51-100 of 120'", "page two")
    shown = {row[0] for row in browser.table("members")}
    assert len(shown) == 50
    # By the decimal number the API gives or the hex the page shows.
    for typed in (str(node(77)), hexed(node(77))):
        browser.js("document.getElementById('member-filter').value = ''")
        browser.type("#member-filter", typed)
        browser.wait("document.querySelectorAll('#members tbody tr').length === 1", "the filtered member")
        assert browser.table("members")[0][0] == hexed(node(77))
    assert len(clients) == count


def test_before_sign_in_the_form_is_alone(admin_relay, browser):
    browser.open(admin_relay.http_url + "/admin/")
    browser.wait("!document.getElementById('login').hidden", "the sign-in form")
    shown = browser.js("""[...document.querySelectorAll('form, main, section')]
        .filter(e => e.getBoundingClientRect().height > 0).map(e => e.id)""")
    assert shown == ["login"]


# Elements whose content runs past their box (scrollWidth beyond clientWidth):
# every panel, the counters and each table cell. A table wider than its panel
# shows as the panel's overflow.
CLIPPED = """[...document.querySelectorAll('section, dl#counters, dl#counters div, th, td, header')]
    .filter(e => e.scrollWidth > e.clientWidth + 1)
    .map(e => (e.id || e.tagName) + ' ' + e.scrollWidth + '>' + e.clientWidth)"""


@pytest.mark.parametrize("width", [1280, 420])
def test_no_panel_is_clipped_at_a_desktop_or_a_phone_width(admin_relay, browser, tmp_path, width):
    long_room = "a-room-name-without-any-break-" * 3
    members = [join(admin_relay, long_room, seed=1), join(admin_relay, "alpha", seed=2)]
    wait_members(admin_relay, 2)
    members[0].send(escalation(3, HIGH_ID))
    members[0].send(conviction(2**64 - 1))
    members[1].send(escalation(1, 2**64 - 2))
    wait_until(lambda: metrics(admin_relay)["tavrin_relay_notices_total"] == 3, what="the notices")
    browser.page("Emulation.setDeviceMetricsOverride", width=width, height=1000, deviceScaleFactor=1,
                 mobile=width < 600)
    sign_in(browser, admin_relay, TOKEN)
    browser.wait("document.querySelectorAll('#escalations tbody tr').length === 2", "the escalations")
    browser.wait("document.querySelectorAll('#counters dt').length > 10", "the counters")
    assert browser.js(CLIPPED) == []
    # Nor does the page itself scroll sideways.
    assert browser.js("document.documentElement.scrollWidth <= window.innerWidth")
    keep = browser.screenshot(tmp_path / f"admin-{width}.png")
    if os.environ.get("TAVRIN_ADMIN_SCREENSHOT_DIR"):
        shutil.copyfile(keep, Path(os.environ["TAVRIN_ADMIN_SCREENSHOT_DIR"]) / keep.name)
