#!/usr/bin/env python3
"""A raw TPM 1.2 client over TCP, as a TCG software stack talks to a TPM device.

Usage: tpm_client.py PORT COMMAND...   each COMMAND hex bytes, sent in order over one
connection; each response is printed as one line of hex. A response cut short by
the server closing is printed as far as it came, followed by "closed".
  --hold SECONDS   keep the connection open that long after the last response"""
import socket
import struct
import sys
import time


def read(sock, count):
    data = b""
    while len(data) < count:
        chunk = sock.recv(count - len(data))
        if not chunk:
            break
        data += chunk
    return data


def main():
    args = sys.argv[1:]
    hold = 0.0
    if args[:1] == ["--hold"]:
        hold = float(args[1])
        args = args[2:]
    sock = socket.create_connection(("127.0.0.1", int(args[0])), timeout=30)
    for command in args[1:]:
        sock.sendall(bytes.fromhex(command))
        header = read(sock, 10)
        size = struct.unpack(">I", header[2:6])[0] if len(header) == 10 else 10
        body = read(sock, max(size - 10, 0))
        print((header + body).hex(), flush=True)
        if len(header) < 10 or len(body) < size - 10:
            print("closed", flush=True)
            return 0
    time.sleep(hold)
    sock.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
