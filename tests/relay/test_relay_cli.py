"""The relay's command line: help, refused arguments, and the start-up lines."""

import subprocess

import pytest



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
