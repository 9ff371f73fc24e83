"""The relay's command line: help, refused arguments, and the start-up lines."""

import json
import os
import re
import subprocess
from datetime import datetime, timedelta, timezone

import pytest
from relay_support import metrics, refused, request


def run(binary, *args, timeout=30):
    return subprocess.run([binary, *args], capture_output=True, text=True, timeout=timeout)


def test_help_lists_every_option(relay_bin):
    done = run(relay_bin, "--help")
    assert done.returncode == 0 and done.stderr == ""
    for flag in ("--listen", "--data-dir", "--api-keys-file", "--tls-cert", "--tls-key",
                 "--max-connections", "--max-rooms", "--max-members", "--handshake-timeout",
                 "--idle-timeout", "--max-blob-bytes", "TAVRIN_RELAY_ADMIN_TOKEN"):
        assert flag in done.stdout
    assert "default 127.0.0.1:8787" in done.stdout


@pytest.mark.parametrize(
    "args, message",
    [
        (["--bogus"], 'unknown option "--bogus"'),
        (["--listen"], "--listen wants HOST:PORT"),
        (["--listen", "nohost"], '--listen wants HOST:PORT, got "nohost"'),
        (["--listen", "127.0.0.1:99999"], "--listen port wants an integer from 0 to 65535"),
        (["--max-rooms", "abc"], '--max-rooms wants an integer of at least 1, got "abc"'),
        (["--max-members", "0"], "--max-members wants an integer of at least 1"),
        (["--idle-timeout", "-1"], "--idle-timeout wants seconds"),
        (["--tls-cert", "x.pem"], "--tls-cert and --tls-key go together"),
        (["--log-format", "xml"], '--log-format wants "text" or "json", got "xml"'),
    ],
)
def test_refused_arguments_exit_2_with_a_reason(relay_bin, tmp_path, args, message):
    done = run(relay_bin, *args, "--data-dir", str(tmp_path / "d"))
    assert done.returncode == 2
    assert message in done.stderr


def test_start_up_says_where_and_that_it_is_open(relay):
    log = relay.log_text()
    assert f"listening on 127.0.0.1:{relay.port} (ws://127.0.0.1:{relay.port}/ws" in log
    assert log.count("open relay") == 1


TEXT_LINE = re.compile(r"^(\S+) tavrin-relay: (.*)$")


def rfc3339_utc(stamp):
    assert re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z", stamp), stamp
    return datetime.fromisoformat(stamp.replace("Z", "+00:00"))


@pytest.mark.parametrize("fmt", ["text", "json"])
def test_every_log_line_carries_the_time_it_was_written(relay_factory, fmt):
    """Both formats: every line has a UTC time inside the run, and the messages read the same."""
    before = datetime.now(timezone.utc)
    relay = relay_factory(log_format=fmt)
    port = relay.port
    relay.stop()
    after = datetime.now(timezone.utc)
    lines = relay.log_text().splitlines()
    messages = []
    for line in lines:
        if fmt == "text":
            m = TEXT_LINE.match(line)
            assert m, line
            stamp, msg = m.groups()
        else:
            obj = json.loads(line)
            assert sorted(obj) == ["msg", "program", "time"] and obj["program"] == "tavrin-relay"
            stamp, msg = obj["time"], obj["msg"]
        when = rfc3339_utc(stamp)
        # Millisecond stamps: allow the truncation.
        assert before - timedelta(milliseconds=1) <= when <= after, (before, line, after)
        messages.append(msg)
    assert any(m.startswith(f"listening on 127.0.0.1:{port} ") for m in messages), messages
    assert messages[-1] == "stopped"
    stamps = [rfc3339_utc(TEXT_LINE.match(l).group(1) if fmt == "text" else json.loads(l)["time"])
              for l in lines]
    assert stamps == sorted(stamps)


def test_version_is_the_packages_version(relay_bin):
    import tavrin_swarm

    done = run(relay_bin, "--version")
    assert done.returncode == 0 and done.stderr == ""
    assert done.stdout == f"tavrin-relay {tavrin_swarm.__version__}\n"


def test_empty_admin_token_refuses_to_start(relay_bin, tmp_path):
    env = dict(os.environ, TAVRIN_RELAY_ADMIN_TOKEN="")
    done = subprocess.run([relay_bin, "--listen", "127.0.0.1:0", "--data-dir", str(tmp_path / "d")],
                          capture_output=True, text=True, timeout=30, env=env)
    assert done.returncode == 2
    assert "TAVRIN_RELAY_ADMIN_TOKEN is set but empty" in done.stderr
    assert "listening" not in done.stderr


@pytest.mark.parametrize("token, warned", [("s3kr1t", True), ("x" * 15, True), ("y" * 16, False)])
def test_short_admin_token_is_warned_about_but_works(relay_factory, tmp_path, token, warned):
    keys = tmp_path / "keys.txt"
    keys.write_text("only-key\n")
    relay = relay_factory(api_keys_file=keys, env={"TAVRIN_RELAY_ADMIN_TOKEN": token})
    log = relay.log_text()
    assert ("warning: TAVRIN_RELAY_ADMIN_TOKEN has only" in log) == warned
    assert token not in log
    assert "1 API key loaded" in log and "API keys loaded" not in log
    assert "admin API on" in log
    status, _, _ = request(relay, "GET", "/admin/rooms", headers={"Authorization": "Bearer " + token})
    assert status == 200


def test_refused_uploads_are_counted_by_reason(relay_factory, tmp_path):
    keys = tmp_path / "keys.txt"
    keys.write_text("k1\nk2\n")
    relay = relay_factory(api_keys_file=keys, max_blob_bytes=1024)
    assert "2 API keys loaded" in relay.log_text()
    name = "/blobs/" + "ab" * 32
    cases = [({"X-Tavrin-Key": "wrong"}, b"x", 403), ({}, b"x", 403),
             ({"X-Tavrin-Key": "k1"}, b"x" * 2000, 413), ({"X-Tavrin-Key": "k2"}, b"x" * 2000, 413)]
    for headers, body, status in cases:
        assert request(relay, "PUT", name, body=body, headers=headers)[0] == status
    assert refused(relay, "upload_key") == 2
    assert refused(relay, "upload_size") == 2
    assert metrics(relay)["tavrin_relay_blob_puts_total"] == 0
