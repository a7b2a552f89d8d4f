"""Asks QEMU's human monitor on a Unix socket and saves the answers; with
--quit, then quits QEMU.

    monitor.py [--quit] SOCKET [FILE COMMAND ...]
"""
import socket
import sys

PROMPT = b"(qemu) "


def read_to_prompt(connection):
    answer = b""
    while not answer.endswith(PROMPT):
        chunk = connection.recv(65536)
        if not chunk:
            break
        answer += chunk
    return answer


def main():
    arguments = sys.argv[1:]
    quit_after = arguments[:1] == ["--quit"]
    if quit_after:
        arguments = arguments[1:]
    path, pairs = arguments[0], arguments[1:]
    connection = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    connection.settimeout(30)
    connection.connect(path)
    read_to_prompt(connection)
    for file, command in zip(pairs[0::2], pairs[1::2]):
        connection.sendall(command.encode() + b"\n")
        answer = read_to_prompt(connection).decode(errors="replace").replace("\r", "")
        # The monitor echoes the command line first; the answer ends with the prompt.
        lines = answer.split("\n")[1:]
        with open(file, "w") as out:
            out.write("\n".join(line for line in lines if not line.startswith("(qemu)")) + "\n")
    if quit_after:
        # QEMU drops what it has not read when the connection closes first:
        # wait for it to close the connection as it quits.
        connection.sendall(b"quit\n")
        while connection.recv(65536):
            pass
    connection.close()


if __name__ == "__main__":
    main()
