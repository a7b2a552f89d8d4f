"""Checks a run of the virtual machine from the host (scripts/vm.sh).

    check_run.py RUN_DIR IMAGE

Reads RUN_DIR/caller.log (the legacy caller's requests and answers),
RUN_DIR/firmware.log (the firmware's debug log), RUN_DIR/mtree.txt and
RUN_DIR/pci.txt (the board as QEMU's monitor shows it). It checks that the
PI SMM core loaded the driver into SMRAM and started it; that the board meets
the driver's fixed addresses; that every function answered as the interface
prescribes; that the TCG log parses back to back and replays to the PCRs the
TPM reports through PassThroughToTPM, with our appended records exactly the
caller's events; that the memory-overwrite variable holds the byte written;
and that no refused call changed caller memory beyond the error header.
"""
import hashlib
import re
import struct
import sys
from pathlib import Path

OK = 0x00000000
UNSUPPORTED = 0x00000003
INVALID_PARAMETER = 0x00190001
NOT_STARTED = 0x00210001
TCPA = 0x41504354
ERROR_HEADER = bytes([4, 0, 0, 0])
SENTINEL = 0xA5
EV_NO_ACTION = 3
COMPACT_EVENT_TYPE = 0x0B
PCR_COUNT = 24
RESETTABLE_PCRS = range(17, 23)  # start at all ones after TPM_Startup
HEX_BYTES = re.compile(r"(?:[0-9a-f]{2})*")


class Run:
    def __init__(self, directory):
        self.failures = []
        self.records = []
        self.finished = False
        for number, line in enumerate((directory / "caller.log").read_text(errors="replace").splitlines(), 1):
            words = line.split()
            if not words:
                continue
            if words[0] == "caller":
                self.finished |= words == ["caller", "end"]
                continue
            fields = dict(word.split("=", 1) for word in words[1:] if "=" in word)
            if self.check(len(fields) == len(words) - 1 and all(
                    HEX_BYTES.fullmatch(fields[key]) for key in ("bytes", "before", "after") if key in fields),
                    f"caller.log line {number} is malformed: {line[:120]}"):
                self.records.append((words[0], fields))
        self.calls = {}
        self.order = []
        for kind, fields in self.records:
            if kind == "request":
                call = {"name": fields["name"], "in": regs(fields), "blocks": {}, "changed": [], "mor": None,
                        "mor-before": None}
                self.calls[int(fields["call"], 16)] = call
                self.order.append(call)
            elif kind == "answer":
                self.calls[int(fields["call"], 16)]["out"] = regs(fields)
            elif kind == "block":
                self.calls[int(fields["call"], 16)]["blocks"][fields["name"]] = (
                    int(fields["address"], 16), bytes.fromhex(fields["bytes"]))
            elif kind == "changed":
                self.calls[int(fields["call"], 16)]["changed"].append(
                    (int(fields["address"], 16), bytes.fromhex(fields["before"]), bytes.fromhex(fields["after"])))
            elif kind in ("mor", "mor-before"):
                self.calls[int(fields["call"], 16)][kind] = {key: int(value, 16) for key, value in fields.items()}
        self.platform = next((fields for kind, fields in self.records if kind == "platform"), None)
        self.smram = [(int(f["start"], 16), int(f["size"], 16)) for kind, f in self.records if kind == "smram"]

    def check(self, condition, what):
        if not condition:
            self.failures.append(what)
        return condition

    def named(self, name):
        return [call for call in self.order if call["name"] == name]

    def one(self, name):
        calls = self.named(name)
        self.check(len(calls) == 1, f"{name}: called {len(calls)} times, expected once")
        return calls[0] if calls else None


def regs(fields):
    return {key: int(fields[key], 16) for key in ("eax", "ebx", "ecx", "edx", "esi", "edi")}


def sha1(data):
    return hashlib.sha1(data).digest()


def changed_addresses(call):
    return {address + offset for address, before, after in call["changed"] for offset in range(len(after))}


def memory_after(call, address, length):
    """The bytes the call left at ADDRESS: what it changed, else the sentinel the caller put there."""
    result = {}
    for start, _, after in call["changed"]:
        for offset, value in enumerate(after):
            result[start + offset] = value
    return bytes(result.get(address + i, SENTINEL) for i in range(length))


def check_changes(run, call, allowed):
    """Every byte the call changed lies in one of the ALLOWED (address, length) ranges."""
    permitted = {address + i for address, length in allowed for i in range(length)}
    stray = sorted(changed_addresses(call) - permitted)
    run.check(not stray, f"{call['name']}: changed caller memory outside what it may write: "
                         f"{', '.join(hex(a) for a in stray[:8])}")


def check_answer(run, call, eax, **registers):
    if not run.check("out" in call, f"{call['name']}: no answer"):
        return False
    ok = run.check(call["out"]["eax"] == eax,
                   f"{call['name']}: EAX {call['out']['eax']:#010x}, expected {eax:#010x}")
    for name, value in registers.items():
        ok &= run.check(call["out"][name] == value,
                        f"{call['name']}: {name.upper()} {call['out'][name]:#x}, expected {value:#x}")
    return ok


def check_untouched_registers(run, call, names):
    for name in names:
        run.check(call["out"][name] == call["in"][name], f"{call['name']}: {name.upper()} changed")


def check_error_header(run, call, eax):
    """A failed AH 1, 2 or 4 with a valid output block: only the header, and it reads 04 00 00 00."""
    check_answer(run, call, eax)
    opb = call["in"]["esi"]
    check_changes(run, call, [(opb, 4)])
    header = memory_after(call, opb, 4)
    run.check(header == ERROR_HEADER, f"{call['name']}: error header {header.hex()}, expected {ERROR_HEADER.hex()}")


def tpm_response(call):
    _, opb = call["blocks"]["opb"]
    length = struct.unpack_from("<H", opb, 0)[0]
    response = opb[4:length]
    tag, size, code = struct.unpack_from(">HII", response, 0)
    return length, tag, size, code, response[10:]


def check_pass_through(run, call, parameters_length):
    if not check_answer(run, call, OK):
        return None
    length, tag, size, code, parameters = tpm_response(call)
    run.check(tag == 0x00C4 and size == 10 + parameters_length and length == 4 + size and code == 0,
              f"{call['name']}: response tag {tag:#x} size {size} code {code:#x}, OPBLength {length}")
    opb = call["in"]["esi"]
    check_changes(run, call, [(opb, 2), (opb + 4, length - 4)])
    return parameters


def parse_log(data):
    """TCG_PCR_EVENT records back to back; fails on a record that does not fit."""
    records = []
    offset = 0
    while offset < len(data):
        if offset + 32 > len(data):
            raise ValueError(f"a record header at offset {offset} runs past the log's end")
        pcr, event_type = struct.unpack_from("<II", data, offset)
        digest = data[offset + 8:offset + 28]
        size = struct.unpack_from("<I", data, offset + 28)[0]
        if offset + 32 + size > len(data):
            raise ValueError(f"the record at offset {offset} runs past the log's end")
        records.append({"offset": offset, "pcr": pcr, "type": event_type, "digest": digest,
                        "event": data[offset + 32:offset + 32 + size], "raw": data[offset:offset + 32 + size]})
        offset += 32 + size
    return records


def replay(records):
    pcrs = [b"\xff" * 20 if index in RESETTABLE_PCRS else b"\0" * 20 for index in range(PCR_COUNT)]
    for record in records:
        if record["type"] != EV_NO_ACTION and record["pcr"] < PCR_COUNT:
            pcrs[record["pcr"]] = sha1(pcrs[record["pcr"]] + record["digest"])
    return pcrs


def check_firmware_log(run, directory, image):
    log = (directory / "firmware.log").read_text(errors="replace")
    entry_rva = pe_entry_point(image)
    loaded = [(int(base, 16), int(entry, 16))
              for base, entry in re.findall(r"Loading SMM driver at 0x([0-9A-Fa-f]+) EntryPoint=0x([0-9A-Fa-f]+)", log)]
    ours = [base for base, entry in loaded if entry - base == entry_rva]
    if not run.check(len(ours) == 1, f"firmware log: the driver (entry at RVA {entry_rva:#x}) was loaded "
                                     f"{len(ours)} times by the SMM core"):
        return
    base = ours[0]
    in_smram = any(start <= base < start + size for start, size in run.smram)
    run.check(in_smram, f"firmware log: the driver was loaded at {base:#x}, outside SMRAM")
    failed = re.search(rf"SMM image at 0*{base:X} start failed: ([^\n]+)", log)
    run.check(failed is None, f"firmware log: the driver's entry failed: {failed.group(1) if failed else ''}")
    published = "InstallProtocolInterface: 41E8252A-9859-4584-A083-2B06033B055C" in log
    run.check(published, "firmware log: TCG_LEGACY_SW_SMI_PROTOCOL was never installed")
    print(f"firmware: the PI SMM core loaded LegacyTcgSmm.efi into SMRAM at {base:#x} (entry {base + entry_rva:#x}); "
          f"its entry {'failed: ' + failed.group(1) if failed else 'returned success'}; "
          f"TCG_LEGACY_SW_SMI_PROTOCOL {'installed' if published else 'missing'}")


def pe_entry_point(image):
    data = image.read_bytes()
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    return struct.unpack_from("<I", data, pe + 24 + 16)[0]


def check_board(run, directory):
    mtree = (directory / "mtree.txt").read_text(errors="replace")
    pci = (directory / "pci.txt").read_text(errors="replace")
    run.check(re.search(r"0+e0000000-0+efffffff \(prio \d+, i/o\): pcie-mmcfg-mmio", mtree) is not None,
              "board: the PCI Express window is not at 0xE0000000")
    run.check(re.search(r"0+1808-0+180b \(prio \d+, i/o\): acpi-tmr", mtree) is not None,
              "board: the ACPI PM timer is not at port 0x1808")
    private = [line.strip() for line in mtree.splitlines()
               if re.match(r"\s*0+fd[0-9a-f]{6}-", line)]
    run.check(not private, f"board: something answers at the chipset's private registers: {private[:3]}")
    run.check(re.search(r"device\s+31, function 0:\s*\n\s*ISA bridge: PCI device 8086:2918", pci) is not None,
              "board: bus 0, device 31, function 0 is not the ICH9 LPC bridge")
    run.check("device  31, function 2" not in pci, "board: a device answers at bus 0, device 31, function 2")
    run.check("device  25, function 0" not in pci, "board: a device answers at bus 0, device 25 (0x19), function 0")


def check_calls(run):
    lasa = None
    first_last_event = None

    status = run.one("status-check")
    if status and check_answer(run, status, OK, ebx=TCPA, edx=0):
        run.check(status["out"]["ecx"] & 0xFFFF == 0x0102, "status-check: CX is not 0x0102")
        run.check(status["out"]["esi"] != 0, "status-check: no log area in ESI")
        check_changes(run, status, [])
        lasa, first_last_event = status["out"]["esi"], status["out"]["edi"]

    events = []
    extend = run.one("hash-log-extend-event")
    if extend and check_answer(run, extend, OK):
        data = extend["blocks"]["data"][1]
        event_address, event = extend["blocks"]["event"]
        opb_address, opb = extend["blocks"]["opb"]
        length, event_number = struct.unpack_from("<HxxI", opb, 0)
        run.check(length == 28 and event_number == 0 and opb[8:28] == sha1(data),
                  "hash-log-extend-event: output block is not 28, 0 and the data's SHA-1")
        run.check(event[8:28] == sha1(data), "hash-log-extend-event: the event's digest is not the data's SHA-1")
        check_changes(run, extend, [(opb_address, 2), (opb_address + 4, 24), (event_address + 8, 20)])
        events.append(event)

    hash_all = run.one("hash-all")
    if hash_all and check_answer(run, hash_all, OK):
        digest_address, digest = hash_all["blocks"]["digest"]
        run.check(digest == sha1(hash_all["blocks"]["data"][1]), "hash-all: the digest is not the data's SHA-1")
        check_changes(run, hash_all, [(digest_address, 20)])

    logged = run.one("hash-log-event")
    if logged and check_answer(run, logged, OK):
        event_address, event = logged["blocks"]["event"]
        opb_address, opb = logged["blocks"]["opb"]
        run.check(opb == bytes([8, 0, 0, 0, 0, 0, 0, 0]), f"hash-log-event: output block {opb.hex()}")
        run.check(event[8:28] == sha1(logged["blocks"]["data"][1]),
                  "hash-log-event: the event's digest is not the data's SHA-1")
        check_changes(run, logged, [(opb_address, 8), (event_address + 8, 20)])
        events.append(event)

    compact = run.one("compact-hash-log-extend-event")
    if compact and check_answer(run, compact, OK, edx=1):
        check_changes(run, compact, [])
        digest = sha1(compact["blocks"]["data"][1])
        events.append(struct.pack("<II20sII", compact["in"]["edx"], COMPACT_EVENT_TYPE, digest, 4,
                                  compact["in"]["esi"]))

    capability = run.one("pass-through-get-capability")
    if capability:
        parameters = check_pass_through(run, capability, 8)
        if parameters is not None:
            size, count = struct.unpack_from(">II", parameters, 0)
            run.check(size == 4 and count == PCR_COUNT, f"pass-through-get-capability: {count} PCRs")

    mor = run.one("memory-overwrite-request")
    before = next((call["mor-before"] for call in run.order if call["mor-before"]), None)
    run.check(before is not None and (before["status"] != 0 or before["value"] != 1),
              f"memory-overwrite-request: the variable held the byte before the call: {before}")
    if mor and check_answer(run, mor, OK):
        check_changes(run, mor, [])
        variable = mor["mor"]
        run.check(variable is not None and variable["status"] == 0 and variable["size"] == 1 and
                  variable["value"] == 1 and variable["attributes"] == 7,
                  f"memory-overwrite-request: the variable reads {variable}")

    for name in ("tss", "unknown-function-9", "unknown-function-255"):
        call = run.one(name)
        if call and check_answer(run, call, UNSUPPORTED):
            check_untouched_registers(run, call, ("ebx", "ecx", "edx", "esi", "edi"))
            check_changes(run, call, [])

    for name in ("refused-hash-log-extend-event-ipb-in-smram", "refused-pass-through-ipb-reaches-smram",
                 "refused-hash-log-event-event-in-smram"):
        call = run.one(name)
        if call:
            check_error_header(run, call, INVALID_PARAMETER)
    for name in ("refused-pass-through-opb-in-smram", "refused-hash-all-data-reaches-smram",
                 "refused-compact-hash-log-extend-event-data-reaches-smram",
                 "refused-memory-overwrite-request-reaches-smram", "refused-hash-all-ipb-in-application-pool"):
        call = run.one(name)
        if call and check_answer(run, call, INVALID_PARAMETER):
            check_changes(run, call, [])
            check_untouched_registers(run, call, ("ebx", "ecx", "edx", "esi", "edi"))
    refused_mor = run.one("refused-memory-overwrite-request-reaches-smram")
    if refused_mor:
        run.check(refused_mor["mor"] is not None and refused_mor["mor"]["value"] == 1,
                  "refused-memory-overwrite-request-reaches-smram: the variable changed")

    # The log, read back through StatusCheck, and the PCRs, read through PassThroughToTPM.
    status = run.one("status-check-for-log")
    log = b"".join(bytes.fromhex(f["bytes"]) for kind, f in run.records if kind == "log")
    log_start = next((int(f["address"], 16) for kind, f in run.records if kind == "log"), None)
    if status and check_answer(run, status, OK, ebx=TCPA, edx=0) and run.check(log, "no log was dumped"):
        run.check(status["out"]["esi"] == lasa == log_start, "status-check-for-log: ESI is not the log's start")
        try:
            records = parse_log(log)
        except ValueError as error:
            run.check(False, f"log: {error}")
            records = []
        by_address = {log_start + record["offset"]: index for index, record in enumerate(records)}
        run.check(status["out"]["edi"] in by_address and by_address[status["out"]["edi"]] == len(records) - 1,
                  "status-check-for-log: EDI is not the last record")
        firmware_count = by_address.get(first_last_event, -1) + 1
        run.check(firmware_count > 0, "log: the first StatusCheck's EDI is not a record")
        appended = [record["raw"] for record in records[firmware_count:]]
        run.check(appended == events, f"log: the records appended after boot are not exactly the caller's "
                                      f"{len(events)} events ({len(appended)} appended)")
        reads = run.named("pass-through-pcr-read-all")
        pcrs = [check_pass_through(run, call, 20) for call in reads]
        expected = replay(records)
        run.check(len(pcrs) == PCR_COUNT, f"{len(pcrs)} PCRs read")
        mismatched = [index for index, value in enumerate(pcrs) if value != expected[index]]
        run.check(not mismatched, f"log: replay differs from the TPM's PCRs {mismatched}")
        # The PCR read right after HashLogExtendEvent, and the caller's own extend after HashLogEvent.
        read = run.one("pass-through-pcr-read")
        if read:
            value = check_pass_through(run, read, 20)
            pcr = struct.unpack_from("<I", events[0], 0)[0] if events else 8
            run.check(value == replay(records[:firmware_count + 1])[pcr],
                      "pass-through-pcr-read: PCR after HashLogExtendEvent is not the log's replay")
        own_extend = run.one("pass-through-extend")
        if own_extend:
            value = check_pass_through(run, own_extend, 20)
            pcr = struct.unpack_from("<I", events[1], 0)[0] if len(events) > 1 else 9
            run.check(value == replay(records[:firmware_count + 2])[pcr],
                      "pass-through-extend: the PCR the caller extended is not the log's replay")
        firmware_pcrs = sorted({r["pcr"] for r in records[:firmware_count] if r["type"] != EV_NO_ACTION})
        print(f"log: {len(records)} records, {len(log)} bytes at {log_start:#x}: {firmware_count} from the firmware "
              f"(PCRs {firmware_pcrs}), {len(appended)} appended by the driver; replays to the TPM's "
              f"{PCR_COUNT - len(mismatched)} of {PCR_COUNT} PCRs")

    shutdown = run.one("shutdown-pre-boot-interface")
    if shutdown:
        check_answer(run, shutdown, OK)
    after = run.one("status-check-after-shutdown")
    if after and status and "out" in status:
        check_answer(run, after, NOT_STARTED, ebx=TCPA, edx=0, esi=status["out"]["esi"], edi=status["out"]["edi"])
        run.check(after["out"]["ecx"] & 0xFFFF == 0x0102, "status-check-after-shutdown: CX is not 0x0102")
    after_extend = run.one("hash-log-extend-event-after-shutdown")
    if after_extend:
        check_error_header(run, after_extend, NOT_STARTED)
    again = run.one("shutdown-pre-boot-interface-again")
    if again:
        check_answer(run, again, NOT_STARTED)


def main():
    directory = Path(sys.argv[1])
    image = Path(sys.argv[2])
    run = Run(directory)
    if run.check(run.platform is not None, "caller: the platform was not found (no published SMI value?)"):
        print(f"caller: SMI value {run.platform['swsmi']}, caller memory at {run.platform['memory']}, "
              f"SMRAM from {run.platform['smram_start']}; {len(run.order)} calls")
    run.check(run.finished, "caller: it did not finish")
    for moment, fields in zip(("before the calls", "after the refused calls"),
                              (f for kind, f in run.records if kind == "tis")):
        print(f"tpm: TIS locality 0 {moment}: " + " ".join(f"{key} {value}" for key, value in fields.items()))
    check_firmware_log(run, directory, image)
    check_board(run, directory)
    if run.platform is not None:
        check_calls(run)
    for failure in run.failures:
        print(f"FAILED: {failure}")
    if run.failures:
        return 1
    print("vm: every check passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
