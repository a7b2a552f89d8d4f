"""Prepares swtpm's TPM 1.2 state before a boot, with TPM 1.2 commands over
swtpm's server socket (swtpm started with --flags not-need-init,startup-clear).

    tpm_state.py SOCKET disabled|deactivated

Asserts physical presence as the platform does (TSC_PhysicalPresence: enable
the command, then present), then TPM_PhysicalDisable or
TPM_PhysicalSetDeactivated(TRUE); both land in the permanent flags, which
swtpm keeps in its state directory. Every answer must be TPM_SUCCESS.
"""
import socket
import struct
import sys

TAG_RQU_COMMAND = 0x00C1
TSC_ORD_PHYSICAL_PRESENCE = 0x4000000A
PHYSICAL_PRESENCE_CMD_ENABLE = 0x0020
PHYSICAL_PRESENCE_PRESENT = 0x0008
ORD_PHYSICAL_DISABLE = 0x70
ORD_PHYSICAL_SET_DEACTIVATED = 0x72


def command(connection, ordinal, parameters=b""):
    request = struct.pack(">HII", TAG_RQU_COMMAND, 10 + len(parameters), ordinal) + parameters
    connection.sendall(request)
    response = b""
    while len(response) < 10 or len(response) < struct.unpack_from(">I", response, 2)[0]:
        chunk = connection.recv(4096)
        if not chunk:
            raise SystemExit(f"tpm_state: swtpm closed the connection after ordinal {ordinal:#x}")
        response += chunk
    code = struct.unpack_from(">I", response, 6)[0]
    if code != 0:
        raise SystemExit(f"tpm_state: ordinal {ordinal:#x} answered {code:#x}")


def main():
    path, state = sys.argv[1], sys.argv[2]
    connection = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    connection.settimeout(30)
    connection.connect(path)
    command(connection, TSC_ORD_PHYSICAL_PRESENCE, struct.pack(">H", PHYSICAL_PRESENCE_CMD_ENABLE))
    command(connection, TSC_ORD_PHYSICAL_PRESENCE, struct.pack(">H", PHYSICAL_PRESENCE_PRESENT))
    if state == "disabled":
        command(connection, ORD_PHYSICAL_DISABLE)
    elif state == "deactivated":
        command(connection, ORD_PHYSICAL_SET_DEACTIVATED, b"\x01")
    else:
        raise SystemExit(f"tpm_state: unknown state {state}")
    connection.close()


if __name__ == "__main__":
    main()
