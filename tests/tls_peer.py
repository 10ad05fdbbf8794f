#!/usr/bin/env python3
"""A scripted TLS peer for the tests, for what neither mosquitto nor
victoria-metrics does on demand. It prints "ready" once it listens, then one
line per connection: "reused=0|1 sni=<name or ->", flushed.

  tls_peer.py PORT CERT KEY MODE [MAX_VERSION]
  MODE: http   reads a request, answers 204 No Content
        mqtt   answers CONNECT with a CONNACK and PINGREQ with PINGRESP
        reset  reads a little of the request, then resets the connection
  MAX_VERSION: 1.2 or 1.3 (default)
"""
import socket
import ssl
import struct
import sys
import threading

port, cert, key, mode = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4]
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
ctx.load_cert_chain(cert, key)
if len(sys.argv) > 5 and sys.argv[5] == "1.2":
    ctx.maximum_version = ssl.TLSVersion.TLSv1_2
seen_sni = {}


def on_sni(sock, name, _ctx):
    seen_sni[id(sock)] = name


ctx.sni_callback = on_sni


def serve_http(conn):
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = conn.recv(65536)
        if not chunk:
            return
        data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    length = 0
    for line in head.split(b"\r\n"):
        if line.lower().startswith(b"content-length:"):
            length = int(line.split(b":")[1])
    while len(body) < length:
        chunk = conn.recv(65536)
        if not chunk:
            return
        body += chunk
    conn.sendall(b"HTTP/1.1 204 No Content\r\n\r\n")


def serve_mqtt(conn):
    while True:
        head = conn.recv(2)
        if len(head) < 2:
            return
        kind, length, shift = head[0] >> 4, head[1] & 0x7F, 7
        more = head[1] & 0x80
        while more:
            b = conn.recv(1)[0]
            length |= (b & 0x7F) << shift
            shift += 7
            more = b & 0x80
        while length > 0:
            length -= len(conn.recv(length))
        if kind == 1:  # CONNECT
            conn.sendall(b"\x20\x02\x00\x00")
        elif kind == 12:  # PINGREQ
            conn.sendall(b"\xd0\x00")


def serve_reset(conn):
    conn.recv(100)
    conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))


def handle(raw):
    try:
        conn = ctx.wrap_socket(raw, server_side=True)
    except (ssl.SSLError, OSError):
        raw.close()
        return
    print("reused=%d sni=%s" % (conn.session_reused, seen_sni.get(id(conn), None) or "-"), flush=True)
    try:
        {"http": serve_http, "mqtt": serve_mqtt, "reset": serve_reset}[mode](conn)
    except (ssl.SSLError, OSError):
        pass
    conn.close()


listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
listener.bind(("127.0.0.1", port))
listener.listen(8)
print("ready", flush=True)
while True:
    raw, _ = listener.accept()
    threading.Thread(target=handle, args=(raw,), daemon=True).start()
