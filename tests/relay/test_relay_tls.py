"""TLS on the relay's one port: wss members, https blobs, and the package's
blob client verifying the relay's certificate and host name."""

import datetime
import hashlib
import http.client
import os
import ssl
import subprocess
import sys
import textwrap

import pytest
from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.x509.oid import NameOID

from relay_support import hello_text, open_ws, recv_all, wait_until


def _name(cn):
    return x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, cn)])


@pytest.fixture(scope="module")
def pki(tmp_path_factory):
    """A private CA and a server certificate for the DNS name localhost only."""
    d = tmp_path_factory.mktemp("pki")
    now = datetime.datetime.now(datetime.timezone.utc)
    ca_key = ec.generate_private_key(ec.SECP256R1())
    ca = (
        x509.CertificateBuilder().subject_name(_name("tavrin test CA")).issuer_name(_name("tavrin test CA"))
        .public_key(ca_key.public_key()).serial_number(1)
        .not_valid_before(now - datetime.timedelta(days=1)).not_valid_after(now + datetime.timedelta(days=30))
        .add_extension(x509.BasicConstraints(ca=True, path_length=None), critical=True)
        .sign(ca_key, hashes.SHA256())
    )
    key = ec.generate_private_key(ec.SECP256R1())
    cert = (
        x509.CertificateBuilder().subject_name(_name("localhost")).issuer_name(ca.subject)
        .public_key(key.public_key()).serial_number(2)
        .not_valid_before(now - datetime.timedelta(days=1)).not_valid_after(now + datetime.timedelta(days=30))
        .add_extension(x509.SubjectAlternativeName([x509.DNSName("localhost")]), critical=False)
        .sign(ca_key, hashes.SHA256())
    )
    files = {"ca": d / "ca.pem", "cert": d / "cert.pem", "key": d / "key.pem"}
    files["ca"].write_bytes(ca.public_bytes(serialization.Encoding.PEM))
    files["cert"].write_bytes(cert.public_bytes(serialization.Encoding.PEM))
    files["key"].write_bytes(
        key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                          serialization.NoEncryption())
    )
    return files


@pytest.fixture
def tls_relay(relay_factory, pki):
    return relay_factory(tls_cert=pki["cert"], tls_key=pki["key"])


def client_context(pki):
    return ssl.create_default_context(cafile=str(pki["ca"]))


def https_get(relay, pki, path, host="localhost"):
    conn = http.client.HTTPSConnection(host, relay.port, timeout=20, context=client_context(pki))
    try:
        conn.request("GET", path)
        resp = conn.getresponse()
        return resp.status, resp.read()
    finally:
        conn.close()


def test_wss_members_exchange_frames(tls_relay, pki):
    assert f"wss://127.0.0.1:{tls_relay.port}/ws" in tls_relay.log_text()
    url = f"wss://localhost:{tls_relay.port}/ws"
    a, b = (open_ws(url, ssl=client_context(pki)) for _ in range(2))
    a.send(hello_text("tls-room", seed=1))
    b.send(hello_text("tls-room", seed=2))
    wait_until(lambda: b"tavrin_relay_members 2\n" in https_get(tls_relay, pki, "/metrics")[1],
               what="both members")
    payload = bytes([0x10]) + b"x" * 4000
    a.send(payload)
    assert recv_all(b, 1) == [payload]
    b.send(payload[:100])
    assert recv_all(a, 1) == [payload[:100]]


def test_plain_client_on_a_tls_port_gets_nothing(tls_relay):
    with pytest.raises(Exception):
        open_ws(f"ws://127.0.0.1:{tls_relay.port}/ws", open_timeout=5)


def test_https_blob_put_and_get(tls_relay, pki):
    body = b"sealed bytes" * 1000
    name = hashlib.sha256(body).hexdigest()

    def call(method, data=None):
        conn = http.client.HTTPSConnection("localhost", tls_relay.port, timeout=20,
                                           context=client_context(pki))
        try:
            conn.request(method, f"/blobs/{name}", body=data)
            resp = conn.getresponse()
            return resp.status, resp.read()
        finally:
            conn.close()

    assert call("PUT", body)[0] in (200, 201)
    assert call("GET") == (200, body)


PACKAGE_ROUND_TRIP = textwrap.dedent("""
    import sys
    from tavrin_swarm import Blackboard
    bb = Blackboard(r2_url=sys.argv[1], seal_secret="s")
    value = "v" * 20000
    try:
        bb.put("k", value)
    except ValueError as e:
        print(e)
        sys.exit(3)
    assert bb.get("k") == [value]
    print("round trip")
""")


@pytest.mark.parametrize(
    "host, trust_ca, outcome",
    [
        ("localhost", True, "round trip"),
        # The certificate names localhost, not the address.
        ("127.0.0.1", True, "R2 offload error"),
        # The system's roots do not know the private CA.
        ("localhost", False, "R2 offload error"),
    ],
)
def test_package_blob_client_verifies_the_relay(tls_relay, pki, host, trust_ca, outcome):
    env = {k: v for k, v in os.environ.items() if not k.startswith(("TAVRIN_", "SSL_CERT"))}
    if trust_ca:
        env["SSL_CERT_FILE"] = str(pki["ca"])
    done = subprocess.run(
        [sys.executable, "-c", PACKAGE_ROUND_TRIP, f"https://{host}:{tls_relay.port}/blobs"],
        capture_output=True, text=True, timeout=120, env=env,
    )
    assert outcome in done.stdout, done.stdout + done.stderr
    assert done.returncode == (0 if outcome == "round trip" else 3)


@pytest.mark.parametrize("broken, message", [("cert", "certificate"), ("key", "key")])
def test_unusable_certificate_files_stop_the_relay(relay_factory, pki, tmp_path, broken, message):
    files = {"tls_cert": pki["cert"], "tls_key": pki["key"]}
    files["tls_" + broken] = tmp_path / "missing.pem"
    with pytest.raises(RuntimeError, match=f"cannot load TLS {message}"):
        relay_factory(**files)


PACKAGE_WSS_SYNC = textwrap.dedent("""
    import sys
    import time
    from tavrin_swarm import Blackboard
    a, b = Blackboard(relay_url=sys.argv[1]), Blackboard(relay_url=sys.argv[1])
    a.connect("wss-room")
    b.connect("wss-room")
    a.put("k", "over tls")
    deadline = time.monotonic() + 60
    while b.get("k") != ["over tls"] and time.monotonic() < deadline:
        time.sleep(0.05)
    print(b.get("k"))
    a.close(10)
    b.close(10)
""")


def test_package_replicas_sync_over_wss(tls_relay, pki):
    env = {k: v for k, v in os.environ.items() if not k.startswith(("TAVRIN_", "SSL_CERT"))}
    env["SSL_CERT_FILE"] = str(pki["ca"])
    done = subprocess.run(
        [sys.executable, "-c", PACKAGE_WSS_SYNC, f"wss://localhost:{tls_relay.port}/ws"],
        capture_output=True, text=True, timeout=120, env=env,
    )
    assert done.stdout.splitlines() == ["['over tls']"], done.stdout + done.stderr
    assert done.returncode == 0, done.stderr
    # Both leave the room when their processes close them.
    wait_until(lambda: tls_relay.log_text().count('left room "wss-room"') == 2, what="both leaving")
