"""How the relay writes to a member: many queued frames go out in one write,
and the WebSocket layer's own frames (pongs, the close reply) must still
come out whole between them."""

import os
import struct

import pytest
from relay_support import (
    FRAME_CAP,
    OP_BINARY,
    OP_CLOSE,
    OP_PING,
    OP_PONG,
    RawMember,
    client_frame,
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


# --- What a sender writes at once ------------------------------------------
#
# The relay reads as much as a sender's connection holds, queues every frame
# of it for the receivers, and only then wakes their writers, so that each
# receiver gets the burst in one write.


def burst(frames):
    """The client frames of `frames`, as one string of bytes to write at once."""
    return b"".join(client_frame(OP_BINARY, f) for f in frames)


def test_a_burst_written_at_once_reaches_every_member_whole_and_in_order(relay_factory):
    # Generous queues: nothing here may be shed, however slowly the test runs.
    relay = relay_factory(send_queue_frames=4096, send_queue_bytes=64 << 20)
    receivers = [join(relay, "r", seed=seed) for seed in (1, 2, 3)]
    sender = RawMember(relay, "r", seed=4)
    other_room = RawMember(relay, "s", seed=5)
    wait_members(relay, 5)
    # Every length encoding, frames at the cap, and sizes that cross the
    # relay's read buffer at every offset: about 4.5 MB in one write.
    sizes = [1, 125, 126, 127, 65, FRAME_CAP, FRAME_CAP - 1] + [
        1 + seq * 7919 % FRAME_CAP for seq in range(593)]
    frames = [numbered(0x10, 4, seq, max(7, size)) for seq, size in enumerate(sizes)]
    sender.sock.sendall(burst(frames))
    for ws in receivers:
        assert recv_all(ws, len(frames), timeout=120) == frames
    # No echo and nothing across rooms: the next frame each of them gets is
    # a marker sent after the burst, not one of the burst's.
    marker = numbered(0x10, 1, 0, 40)
    receivers[0].send(marker)
    assert sender.recv_binary() == marker
    other_marker = numbered(0x10, 6, 0, 40)
    join(relay, "s", seed=6).send(other_marker)
    assert other_room.recv_binary() == other_marker
    assert metrics(relay)["tavrin_relay_dropped_frames_total"] == 0


@pytest.mark.parametrize("cut", [1, 6, 9, 5000], ids=["in-header", "in-mask", "one-payload-byte",
                                                       "in-payload"])
def test_frames_read_with_part_of_the_next_are_not_held_back_for_its_rest(relay_factory, cut):
    # The relay holds the whole frames of a read in memory and part of the
    # next: the whole ones must go out without waiting for the sender to
    # finish the next, which may take any time. No keep-alive ping may come
    # in the meantime: its write would carry the held frames out with it.
    relay = relay_factory(idle_timeout=3600)
    receiver = join(relay, "r", seed=1)
    sender = RawMember(relay, "r", seed=2)
    wait_members(relay, 2)
    frames = [numbered(0x10, 2, seq, 3000) for seq in range(5)]
    last = numbered(0x10, 2, 5, 9000)
    head = burst(frames)
    tail = client_frame(OP_BINARY, last)  # 4 header bytes, 4 mask bytes, the payload
    sender.sock.sendall(head + tail[:cut])
    assert recv_all(receiver, len(frames)) == frames
    sender.sock.sendall(tail[cut:])
    assert recv_all(receiver, 1) == [last]


def test_a_burst_larger_than_a_members_queue_costs_a_reading_member_nothing(relay_factory):
    # The receivers' writers are woken at the end of a burst, but a burst
    # longer than a receiver's queue must not push out its own first frames
    # before the writer ever ran. The burst is small enough in bytes for the
    # connection's buffers to take it all, so the receiver need not keep up.
    relay = relay_factory(send_queue_frames=8)
    receiver = RawMember(relay, "r", seed=1)
    sender = RawMember(relay, "r", seed=2)
    wait_members(relay, 2)
    frames = [numbered(0x10, 2, seq, 500) for seq in range(100)]
    sender.sock.sendall(burst(frames))
    assert [receiver.recv_binary() for _ in frames] == frames
    assert metrics(relay)["tavrin_relay_dropped_frames_total"] == 0
