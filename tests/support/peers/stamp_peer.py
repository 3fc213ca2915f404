#!/usr/bin/env python3
"""A small STAMP peer for tests, written from RFC 8762 section 4 alone: the base packets only
(no TLVs, as a TWAMP-light peer sends them), unauthenticated or authenticated (HMAC-SHA-256 over
the first 96 bytes, truncated to 16).

  stamp_peer.py reflect PORT [--key HEX] [--ready FILE]
      Answers every test packet on 127.0.0.1/0.0.0.0:PORT, statefully per sender (its own
      sequence numbers per address and port), with the TTL the request arrived with. Runs until
      killed. Writes FILE once listening.
  stamp_peer.py send HOST PORT COUNT INTERVAL [--key HEX] [--tos N]
      Sends COUNT test packets, waits a second for the last answers, and prints one line per
      answer: "seq REFLECTOR_SEQ SENDER_SEQ TTL T1_OK RTT_MS LENGTH", then "done SENT ANSWERED".
"""
import hashlib
import hmac
import os
import select
import socket
import struct
import sys
import time

NTP_OFFSET = 2208988800


def ntp_now():
    t = time.time()
    secs = int(t)
    return ((secs + NTP_OFFSET) << 32) | int((t - secs) * (1 << 32))


def mac(key, data):
    return hmac.new(key, data, hashlib.sha256).digest()[:16]


# RFC 8762 4.2.1 / 4.2.2: the Session-Sender's packets.
def sender_packet(seq, ts, err, key):
    if key is None:
        return struct.pack("!IQH30x", seq, ts, err)
    body = struct.pack("!I12xQH70x", seq, ts, err)
    return body + mac(key, body)


def parse_sender(data, key):
    if key is None:
        if len(data) < 44:
            return None
        return struct.unpack_from("!IQH", data, 0)
    if len(data) < 112 or not hmac.compare_digest(mac(key, data[:96]), data[96:112]):
        return None
    seq, = struct.unpack_from("!I", data, 0)
    ts, err = struct.unpack_from("!QH", data, 16)
    return seq, ts, err


# RFC 8762 4.3.1 / 4.3.2: the Session-Reflector's packets.
def reflector_packet(seq, ts, err, rx, s_seq, s_ts, s_err, ttl, key):
    if key is None:
        return struct.pack("!IQH2xQIQH2xB3x", seq, ts, err, rx, s_seq, s_ts, s_err, ttl)
    body = struct.pack("!I12xQH6xQ8xI12xQH6xB15x", seq, ts, err, rx, s_seq, s_ts, s_err, ttl)
    return body + mac(key, body)


def parse_reflector(data, key):
    if key is None:
        if len(data) < 44:
            return None
        return struct.unpack_from("!IQH2xQIQH2xB", data, 0)
    if len(data) < 112 or not hmac.compare_digest(mac(key, data[:96]), data[96:112]):
        return None
    return struct.unpack_from("!I12xQH6xQ8xI12xQH6xB", data, 0)


def key_arg(args):
    if "--key" in args:
        return bytes.fromhex(args[args.index("--key") + 1])
    return None


def reflect(port, key, ready):
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    # Linux numbers where this Python names no constant.
    sock.setsockopt(socket.IPPROTO_IP, getattr(socket, "IP_RECVTTL", 12), 1)
    sock.bind(("0.0.0.0", port))
    if ready:
        with open(ready, "w") as f:
            f.write("ready\n")
    sessions = {}
    while True:
        data, anc, _flags, addr = sock.recvmsg(65535, socket.CMSG_SPACE(4))
        rx = ntp_now()
        ttl = 0
        for level, kind, value in anc:
            if level == socket.IPPROTO_IP and kind == socket.IP_TTL:
                ttl = struct.unpack("i", value[:4])[0]
        got = parse_sender(data, key)
        if got is None:
            continue
        s_seq, s_ts, s_err = got
        seq = sessions.get(addr, 0)
        sessions[addr] = seq + 1
        reply = reflector_packet(seq, ntp_now(), 0x0001, rx, s_seq, s_ts, s_err, ttl, key)
        sock.sendto(reply[:len(data)], addr)


def send(host, port, count, interval, key, tos):
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    if tos is not None:
        sock.setsockopt(socket.IPPROTO_IP, socket.IP_TOS, tos)
    sent = {}
    answered = 0
    deadline = None
    seq = 0
    next_send = time.monotonic()
    while True:
        now = time.monotonic()
        if seq < count and now >= next_send:
            ts = ntp_now()
            sent[seq] = ts
            sock.sendto(sender_packet(seq, ts, 0x0001, key), (host, port))
            seq += 1
            next_send += interval
            if seq == count:
                deadline = time.monotonic() + 1.0
            continue
        if deadline is not None and now >= deadline:
            break
        wait = (next_send if seq < count else deadline) - now
        r, _, _ = select.select([sock], [], [], max(wait, 0))
        if not r:
            continue
        data = sock.recv(65535)
        t4 = ntp_now()
        got = parse_reflector(data, key)
        if got is None:
            continue
        r_seq, t3, _err, t2, s_seq, s_ts, _s_err, ttl = got
        t1_ok = 1 if sent.get(s_seq) == s_ts else 0
        rtt = ((t4 - s_ts) - (t3 - t2)) / float(1 << 32) * 1000.0
        answered += 1
        print("seq %d %d %d %d %.3f %d" % (r_seq, s_seq, ttl, t1_ok, rtt, len(data)))
    print("done %d %d" % (count, answered))


def main(argv):
    if len(argv) >= 2 and argv[0] == "reflect":
        ready = argv[argv.index("--ready") + 1] if "--ready" in argv else None
        reflect(int(argv[1]), key_arg(argv), ready)
    elif len(argv) >= 5 and argv[0] == "send":
        tos = int(argv[argv.index("--tos") + 1]) if "--tos" in argv else None
        send(argv[1], int(argv[2]), int(argv[3]), float(argv[4]), key_arg(argv), tos)
    else:
        sys.stderr.write(__doc__)
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
