"""How the relay writes to a member: many queued frames go out in one write,
and the WebSocket layer's own frames (pongs, the close reply) must still
come out whole between them."""

import os
import struct

from relay_support import (
    FRAME_CAP,
    OP_BINARY,
    OP_CLOSE,
    OP_PING,
    OP_PONG,
    RawMember,
    join,
    metrics,
    numbered,
    recv_all,
    wait_members,
    wait_until,
)


def test_pongs_come_out_whole_between_batches_of_frames(relay):
    # The member asks for pongs while a flood of frames is queued for it:
    # every frame and every pong must arrive intact, the frames in order.
    member = RawMember(relay, "r", seed=1)
    sender = join(relay, "r", seed=2)
    wait_members(relay, 2)
    total = 400
    frames = [numbered(0x10, 2, seq, 700 + seq * 37 % 9000) for seq in range(total)]
    pings = [os.urandom(1 + i % 100) for i in range(40)]
    for seq, f in enumerate(frames):
        sender.send(f)
        if seq % 10 == 0:
            member.send(OP_PING, pings[seq // 10])
    got, pongs = [], []
    while len(got) < total or len(pongs) < len(pings):
        opcode, payload = member.recv_frame()
        if opcode == OP_BINARY:
            got.append(payload)
        elif opcode == OP_PONG:
            pongs.append(payload)
        else:
            assert opcode == OP_PING, opcode
    assert got == frames
    assert pongs == pings
    wait_until(lambda: metrics(relay)["tavrin_relay_frames_out_total"] == total,
               what="every frame counted")
    assert metrics(relay)["tavrin_relay_bytes_out_total"] == sum(len(f) for f in frames)


def test_a_close_from_the_member_is_answered_after_what_was_queued(relay):
    member = RawMember(relay, "r", seed=1)
    sender = join(relay, "r", seed=2)
    wait_members(relay, 2)
    frames = [numbered(0x10, 2, seq, 4000) for seq in range(50)]
    for f in frames:
        sender.send(f)
    wait_until(lambda: metrics(relay)["tavrin_relay_frames_out_total"] >= 1, what="writing")
    member.send(OP_CLOSE, struct.pack(">H", 1000) + b"bye")
    # What was already written comes first, then the close reply, then the end.
    opcodes, code = member.wait_closed()
    assert opcodes[-1] == OP_CLOSE
    assert code == 1000
    assert set(opcodes[:-1]) <= {OP_BINARY}
    member.close()
    wait_members(relay, 1)


def test_a_websockets_client_closes_cleanly(relay):
    a, b = join(relay, "r", seed=1), join(relay, "r", seed=2)
    wait_members(relay, 2)
    a.send(b"\x00hello")
    assert recv_all(b, 1) == [b"\x00hello"]
    b.close()
    # The relay answered the close handshake: the client saw its close frame.
    assert b.protocol.close_rcvd is not None
    assert b.close_code == 1000
    wait_members(relay, 1)


def test_every_length_encoding_reaches_every_receiver_intact(relay):
    # A frame is framed once for all its receivers: lengths at the edges of
    # the one-byte and two-byte length forms, and at the frame cap, must
    # reach a conforming client and a raw reader alike, with the shortest
    # length form (RFC 6455 5.2) and no mask.
    raw = RawMember(relay, "r", seed=1)
    conforming = join(relay, "r", seed=2)
    sender = join(relay, "r", seed=3)
    wait_members(relay, 3)
    sizes = [1, 2, 124, 125, 126, 127, 128, 255, 256, 4096, 65535 % FRAME_CAP, FRAME_CAP - 1,
             FRAME_CAP]
    frames = [bytes([0x10]) + bytes([seq]) * (size - 1) for seq, size in enumerate(sizes)]
    for f in frames:
        sender.send(f)
    assert recv_all(conforming, len(frames)) == frames
    for f in frames:
        b0, b1 = raw._take(2)
        assert b0 == 0x82 and b1 & 0x80 == 0
        size = b1 & 0x7F
        if size == 126:
            size = struct.unpack(">H", raw._take(2))[0]
            assert size >= 126
        else:
            assert size < 126
        assert raw._take(size) == f
