#!/usr/bin/env python3
"""A scripted TLS peer for the tests, for what neither mosquitto nor
victoria-metrics does on demand. It prints "ready" once it listens, then one
line per connection: "reused=0|1 sni=<name or ->", flushed.

  tls_peer.py PORT CERT KEY MODE [MAX_VERSION [FRONT_NAME OTHER_CERT OTHER_KEY]]
  MODE: http   reads a request, answers 204 No Content
        mqtt   answers CONNECT with a CONNACK and PINGREQ with PINGRESP
        reset  reads a little of the request, then resets the connection
        trickle:SECONDS  reads a request, answers 204 No Content one byte
                 (one TLS record) every SECONDS
  MAX_VERSION: 1.2 or 1.3 (default)
  FRONT_NAME: a front that picks the certificate by the server name (SNI),
        as one address serving many names does: CERT only to a client that
        names FRONT_NAME, OTHER_CERT to any other and to one that names none.
"""
import socket
import ssl
import struct
import sys
import threading
import time

port, cert, key, mode = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4]
tls12 = len(sys.argv) > 5 and sys.argv[5] == "1.2"
front_name = sys.argv[6] if len(sys.argv) > 8 else None


def context(cert_file, key_file):
    made = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    made.load_cert_chain(cert_file, key_file)
    if tls12:
        made.maximum_version = ssl.TLSVersion.TLSv1_2
    return made


named = context(cert, key)
ctx = context(sys.argv[7], sys.argv[8]) if front_name else named
seen_sni = {}


def on_sni(sock, name, _ctx):
    seen_sni[id(sock)] = name
    if front_name and name == front_name:
        sock.context = named


ctx.sni_callback = on_sni


def read_request(conn):
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = conn.recv(65536)
        if not chunk:
            return False
        data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    length = 0
    for line in head.split(b"\r\n"):
        if line.lower().startswith(b"content-length:"):
            length = int(line.split(b":")[1])
    while len(body) < length:
        chunk = conn.recv(65536)
        if not chunk:
            return False
        body += chunk
    return True


ANSWER = b"HTTP/1.1 204 No Content\r\n\r\n"


def serve_http(conn):
    if read_request(conn):
        conn.sendall(ANSWER)


def serve_trickle(conn, every):
    if not read_request(conn):
        return
    for byte in ANSWER:
        conn.sendall(bytes([byte]))
        time.sleep(every)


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
        if mode.startswith("trickle:"):
            serve_trickle(conn, float(mode.split(":")[1]))
        else:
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
