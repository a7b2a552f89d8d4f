"""Checks a run of the virtual machine from the host (scripts/vm.sh).

    check_run.py RUN_DIR IMAGE RUN

RUN names what was run: boot, exit-boot-services, no-tpm, disabled,
deactivated. Reads RUN_DIR/caller.log (the legacy caller's requests and
answers, every processor's registers), RUN_DIR/firmware.log (the firmware's
debug log, with the test board's dispatcher naming each raiser),
RUN_DIR/mtree.txt and RUN_DIR/pci.txt (the board as QEMU's monitor shows it).

Nothing the caller or the driver says is taken on trust: every register of
every call is compared whole (upper halves included) with what the interface
prescribes; every processor that did not raise must hold what it held; the
dispatcher must have named the processor that raised; the log is parsed here,
replayed here and compared with the PCRs that the TPM reports both through the
driver and through the firmware's own EFI_TCG_PROTOCOL, whose StatusCheck must
agree with the driver's; the TIS registers must read as the TPM left them.
Writes RUN_DIR/eventlog.bin (the log as the firmware keeps it) and
RUN_DIR/pcrs.txt (the TPM's PCRs) for outside tools.
"""
import hashlib
from collections import Counter
import re
import struct
import subprocess
import sys
from pathlib import Path

OK = 0x00000000
UNSUPPORTED = 0x00000003
TPM_ERROR = 0x00040001  # EFI_DEVICE_ERROR
INVALID_PARAMETER = 0x00190001
NOT_STARTED = 0x00210001
NO_MEDIA = 0x00230001
TCPA = 0x41504354
ERROR_HEADER = bytes([4, 0, 0, 0])
SENTINEL = 0xA5
EV_NO_ACTION = 3
COMPACT_EVENT_TYPE = 0x0B
PCR_COUNT = 24
RESETTABLE_PCRS = range(17, 23)  # start at all ones after TPM_Startup
REGISTERS = ("rax", "rbx", "rcx", "rdx", "rsi", "rdi")
LOW = 0xFFFFFFFF
HEX_BYTES = re.compile(r"(?:[0-9a-f]{2})*")
NUMBER = re.compile(r"0x[0-9a-f]+")
BYTE_FIELDS = ("bytes", "before", "after", "capability", "response")
TEXT_FIELDS = ("name", "kind", "source")
LOOP_RUNS = ("concurrent", "runtime")
OPEN_RUNS = ("boot", "exit-boot-services", "out-dx")
RUNS = ("boot", "exit-boot-services", "no-tpm", "disabled", "deactivated", "swtpm-stopped", "concurrent", "runtime",
        "out-dx")
TIMEOUT = 0x00130001  # EFI_TIMEOUT
# TIS locality 0 as the TPM leaves it between commands: the locality granted
# and valid, the FIFO ready for a command with its burst count, the
# interface's fixed identity.
TIS_IDLE = {"access": 0xA1, "sts": 0x100044, "did_vid": 0x11014, "intf_capability": 0x20000697}


class Malformed(Exception):
    pass


def parse_caller_log(text):
    """(word, fields) records; raises Malformed at the first line that does not parse."""
    records = []
    finished = False
    for number, line in enumerate(text.splitlines(), 1):
        words = line.split()
        if not words:
            continue
        if words[0] == "caller":
            finished |= words == ["caller", "end"]
            records.append(("caller", {"what": " ".join(words[1:])}))
            continue
        fields = {}
        for word in words[1:]:
            key, equals, value = word.partition("=")
            if not equals and word == "held":
                continue
            if not equals or not (HEX_BYTES.fullmatch(value) if key in BYTE_FIELDS else
                                  NUMBER.fullmatch(value) or key in TEXT_FIELDS):
                raise Malformed(f"caller.log line {number} does not parse: {line[:120]}")
            fields[key] = value if key in BYTE_FIELDS or key in TEXT_FIELDS else int(value, 16)
        records.append((words[0], fields))
    return records, finished


class Run:
    def __init__(self, directory, name):
        self.name = name
        self.failures = []
        self.records, self.finished = parse_caller_log((directory / "caller.log").read_text(errors="replace"))
        self.calls = {}
        self.order = []
        for kind, fields in self.records:
            call = self.calls.get(fields.get("call"))
            if kind == "request":
                call = {"number": fields["call"], "name": fields["name"], "cpu": fields["cpu"],
                        "in": {key: fields[key] for key in REGISTERS}, "blocks": {}, "changed": [], "others": {},
                        "mor": None, "mor-before": None, "checked": False}
                self.calls[fields["call"]] = call
                self.order.append(call)
            elif kind == "answer":
                call["out"] = {key: fields[key] for key in REGISTERS}
                call["ticks"] = fields.get("ticks")
            elif kind == "other":
                call["others"].setdefault(fields["cpu"], {})["held"] = {key: fields[key] for key in REGISTERS}
            elif kind == "other-after":
                call["others"].setdefault(fields["cpu"], {})["after"] = {key: fields[key] for key in REGISTERS}
            elif kind == "block":
                call["blocks"][fields["name"]] = (fields["address"], bytes.fromhex(fields["bytes"]))
            elif kind == "changed":
                call["changed"].append((fields["address"], bytes.fromhex(fields["before"]),
                                        bytes.fromhex(fields["after"])))
            elif kind == "mor":
                self.calls[fields["call"]][kind] = fields
        # The variable is read before a call with the number of the call before it.
        for fields in self.all("mor-before"):
            if fields["call"] + 1 in self.calls:
                self.calls[fields["call"] + 1]["mor-before"] = fields
        self.platform = self.first("platform")
        self.smram = [(f["start"], f["size"]) for kind, f in self.records if kind == "smram"]

    def first(self, kind):
        return next((fields for k, fields in self.records if k == kind), None)

    def all(self, kind):
        return [fields for k, fields in self.records if k == kind]

    def check(self, condition, what):
        if not condition:
            self.failures.append(what)
        return condition


def sha1(data):
    return hashlib.sha1(data).digest()


def label(call):
    return f"{call['name']} (call {call['number']}, CPU {call['cpu']})"


def expect(run, call, eax, cx=None, **written):
    """Every register whole: EAX's low half the return code, the named registers'
    low halves (CX: the low 16 bits of ECX) the values given, everything else
    exactly as it went in."""
    call["checked"] = True
    if not run.check("out" in call, f"{label(call)}: no answer"):
        return False
    expected = dict(call["in"])
    expected["rax"] = (expected["rax"] & ~LOW) | eax
    for name, value in written.items():
        expected["r" + name[1:]] = (expected["r" + name[1:]] & ~LOW) | value
    if cx is not None:
        expected["rcx"] = (expected["rcx"] & ~0xFFFF) | cx
    wrong = [f"{name.upper()} {call['out'][name]:#x} (expected {expected[name]:#x})"
             for name in REGISTERS if call["out"][name] != expected[name]]
    return run.check(not wrong, f"{label(call)}: {', '.join(wrong)}")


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
    run.check(not stray, f"{label(call)}: changed caller memory outside what it may write: "
                         f"{', '.join(hex(a) for a in stray[:8])}")


def low(call, register):
    return call["in"][register] & LOW


def check_error_header(run, call, eax, also=()):
    """A failed AH 1, 2 or 4 with a valid output block: only the header (and ALSO), and it reads 04 00 00 00."""
    expect(run, call, eax)
    opb = low(call, "rsi")
    check_changes(run, call, [(opb, 4), *also])
    header = memory_after(call, opb, 4)
    run.check(header == ERROR_HEADER, f"{label(call)}: error header {header.hex()}, expected {ERROR_HEADER.hex()}")


def check_refused(run, call, eax):
    expect(run, call, eax)
    check_changes(run, call, [])


def tpm_response(call):
    _, opb = call["blocks"]["opb"]
    length = struct.unpack_from("<H", opb, 0)[0]
    response = opb[4:length]
    tag, size, code = struct.unpack_from(">HII", response, 0)
    return length, tag, size, code, response[10:]


def check_pass_through(run, call, parameters_length):
    if not expect(run, call, OK):
        return None
    length, tag, size, code, parameters = tpm_response(call)
    run.check(tag == 0x00C4 and size == 10 + parameters_length and length == 4 + size and code == 0,
              f"{label(call)}: response tag {tag:#x} size {size} code {code:#x}, OPBLength {length}")
    opb = low(call, "rsi")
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


def pe_entry_point(image):
    data = image.read_bytes()
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    return struct.unpack_from("<I", data, pe + 24 + 16)[0]


def check_firmware_log(run, directory, image):
    log = (directory / "firmware.log").read_text(errors="replace")
    entry_rva = pe_entry_point(image)
    loaded = [(match.start(), int(match.group(1), 16), int(match.group(2), 16)) for match in
              re.finditer(r"Loading SMM driver at 0x([0-9A-Fa-f]+) EntryPoint=0x([0-9A-Fa-f]+)", log)]
    ours = [(position, base) for position, base, entry in loaded if entry - base == entry_rva]
    if not run.check(len(ours) == 1, f"firmware log: the driver (entry at RVA {entry_rva:#x}) was loaded "
                                     f"{len(ours)} times by the SMM core"):
        return None
    position, base = ours[0]
    in_smram = any(start <= base < start + size for start, size in run.smram)
    run.check(in_smram, f"firmware log: the driver was loaded at {base:#x}, outside SMRAM")
    failed = re.search(rf"SMM image at 0*{base:X} start failed: ([^\n]+)", log)
    run.check(failed is None, f"firmware log: the driver's entry failed: {failed.group(1) if failed else ''}")
    published = "InstallProtocolInterface: 41E8252A-9859-4584-A083-2B06033B055C" in log
    run.check(published, "firmware log: TCG_LEGACY_SW_SMI_PROTOCOL was never installed")
    # The boot-time TCG driver's protocol, when there is one, is there before the driver starts.
    tcg = log.find("InstallProtocolInterface: F541796D-A62E-4954-A775-9584F61B9CDD")
    if run.name == "no-tpm":
        run.check(tcg < 0, "firmware log: EFI_TCG_PROTOCOL was installed without a TPM")
    else:
        run.check(0 <= tcg < position, "firmware log: EFI_TCG_PROTOCOL was not installed before the driver loaded")
    print(f"firmware: the PI SMM core loaded LegacyTcgSmm.efi into SMRAM at {base:#x} (entry {base + entry_rva:#x}"
          f"{', after EFI_TCG_PROTOCOL' if 0 <= tcg < position else ', no EFI_TCG_PROTOCOL'}); its entry "
          f"{'failed: ' + failed.group(1) if failed else 'returned success'}; "
          f"TCG_LEGACY_SW_SMI_PROTOCOL {'installed' if published else 'missing'}")
    unattributed = len(re.findall(r"VmSwDispatchSmm: unattributed value=", log))
    if unattributed:
        print(f"dispatcher: {unattributed} SMIs of the driver's value found no processor marked and served nobody")
    raw = next((call for call in run.order if call["name"] == "unattributed-raise"), None)
    if raw is not None:  # a raise past the raising code: logged, nobody served, the registers as they went
        raw["checked"] = True
        run.check(unattributed >= 1 and raw.get("out") == raw["in"],
                  f"{label(raw)}: {unattributed} unattributed SMIs logged; registers "
                  f"{'unchanged' if raw.get('out') == raw['in'] else 'changed'}")
    return [int(raiser, 16) for raiser in re.findall(r"VmSwDispatchSmm: dispatch value=0x[0-9a-f]+ raiser=(0x[0-9a-f]+)",
                                                       log)]


def check_board(run, directory):
    mtree = (directory / "mtree.txt").read_text(errors="replace")
    pci = (directory / "pci.txt").read_text(errors="replace")
    run.check(re.search(r"0+e0000000-0+efffffff \(prio \d+, i/o\): pcie-mmcfg-mmio", mtree) is not None,
              "board: the PCI Express window is not at 0xE0000000")
    run.check(re.search(r"0+1808-0+180b \(prio \d+, i/o\): acpi-tmr", mtree) is not None,
              "board: the ACPI PM timer is not at port 0x1808")
    private = [line.strip() for line in mtree.splitlines() if re.match(r"\s*0+fd[0-9a-f]{6}-", line)]
    run.check(not private, f"board: something answers at the chipset's private registers: {private[:3]}")
    run.check(re.search(r"device\s+31, function 0:\s*\n\s*ISA bridge: PCI device 8086:2918", pci) is not None,
              "board: bus 0, device 31, function 0 is not the ICH9 LPC bridge")
    run.check("device  31, function 2" not in pci, "board: a device answers at bus 0, device 31, function 2")
    run.check("device  25, function 0" not in pci, "board: a device answers at bus 0, device 25 (0x19), function 0")


def check_processors(run, raisers):
    """Each answer in the raiser's registers (checked per call), nobody else's touched, the dispatcher naming the raiser."""
    cpus = run.platform["cpus"]
    for call in run.order:
        if cpus > 1 and call["name"] in run.mp_calls:
            run.check(sorted(call["others"]) == [cpu for cpu in range(cpus) if cpu != call["cpu"]],
                      f"{label(call)}: the other processors' registers were not all read back")
        for cpu, registers in sorted(call["others"].items()):
            changed = [name.upper() for name in REGISTERS if registers.get("after", {}).get(name) !=
                       registers.get("held", {}).get(name)]
            run.check(not changed, f"{label(call)}: CPU {cpu}, which did not raise the SMI, has "
                                   f"{', '.join(changed)} changed")
    served_calls = [call for call in run.order if call["name"] != "unattributed-raise"]
    run.check(len(raisers) == len(served_calls),
              f"dispatcher: {len(raisers)} SMIs dispatched for {len(served_calls)} calls")
    if run.name in LOOP_RUNS:  # the processors' calls interleave: each served as often as it called
        made = Counter(call["cpu"] for call in served_calls)
        served = Counter(raisers)
        run.check(made == served, f"dispatcher: calls per processor {dict(made)}, served {dict(served)}")
    else:
        wrong = [label(call) + f" named CPU {raiser}" for call, raiser in zip(served_calls, raisers)
                 if raiser != call["cpu"]]
        run.check(not wrong, f"dispatcher: the raiser was misnamed: {'; '.join(wrong[:4])}")
    print(f"processors: {cpus}; raisers {sorted({call['cpu'] for call in run.order})}; "
          f"{sum(len(call['others']) for call in run.order)} other processors' registers read back")


def check_tis(run):
    """After every call (and once before the first) TIS locality 0 reads as an idle TPM's; in swtpm-stopped only
    while swtpm was there."""
    records = run.all("tis")
    if run.name == "swtpm-stopped":
        stop = next((call["number"] for call in run.order if call["name"] == "hash-log-extend-event-tpm-stopped"), 0)
        records = [fields for fields in records if fields["call"] < stop]
    elif run.name not in LOOP_RUNS:
        after = {fields["call"] for fields in records}
        missing = [label(call) for call in run.order if call["number"] not in after]
        run.check(not missing, f"tpm: no TIS registers read after {', '.join(missing[:4])}")
    print(f"tpm: TIS locality 0 read {len(records)} times, after every call")
    for fields in records:
        wrong = {key: fields.get(key) for key, value in TIS_IDLE.items() if fields.get(key) != value}
        run.check(not wrong, f"tpm: after call {fields['call']} TIS locality 0 reads {wrong}, expected {TIS_IDLE}")


def dumped_log(run):
    data = b"".join(bytes.fromhex(f["bytes"]) for f in run.all("log"))
    start = next((f["address"] for f in run.all("log")), None)
    return start, data


class Expectations:
    """Walks the calls in order, knowing the log and what the caller appended so far."""

    def __init__(self, run, records, firmware_count):
        self.run = run
        self.records = records
        self.firmware_count = firmware_count
        self.events = []
        self.mor_written = None
        self.lasa = None
        self.last_before = None
        self.costs = {}

    def last_record(self):
        """The address of the last record once the events so far were appended, or None when the log lacks it."""
        index = self.firmware_count + len(self.events) - 1
        return self.lasa + self.records[index]["offset"] if 0 <= index < len(self.records) else None

    def pcr_after_appends(self, pcr):
        return replay(self.records[:self.firmware_count + len(self.events)])[pcr]

    def status_check(self, call):
        run = self.run
        out = call["out"]
        if call["name"] == "status-check-cost":
            self.costs.setdefault("StatusCheck", []).append(call["ticks"])
        if self.lasa is None:
            self.lasa, self.last_before = out["rsi"] & LOW, out["rdi"] & LOW
        if expect(run, call, OK, cx=0x0102, ebx=TCPA, edx=0, esi=out["rsi"] & LOW, edi=out["rdi"] & LOW):
            run.check(out["rsi"] & LOW != 0, f"{label(call)}: no log area in ESI")
            check_changes(run, call, [])
            run.check(out["rsi"] & LOW == self.lasa, f"{label(call)}: ESI is not the log's start")
            if self.records is not None:
                expected = self.last_record()
                run.check(out["rdi"] & LOW == expected, f"{label(call)}: EDI {out['rdi'] & LOW:#x} is not the last "
                                                        f"record, {expected}")

    def hash_log_extend_event(self, call):
        run = self.run
        if expect(run, call, OK):
            data = call["blocks"]["data"][1]
            event_address, event = call["blocks"]["event"]
            opb_address, opb = call["blocks"]["opb"]
            length, event_number = struct.unpack_from("<HxxI", opb, 0)
            run.check(length == 28 and event_number == 0 and opb[8:28] == sha1(data),
                      f"{label(call)}: output block is not 28, 0 and the data's SHA-1")
            run.check(event[8:28] == sha1(data), f"{label(call)}: the event's digest is not the data's SHA-1")
            check_changes(run, call, [(opb_address, 2), (opb_address + 4, 24), (event_address + 8, 20)])
            self.events.append(event)

    def measure_pattern(self, call):
        """HashLogExtendEvent of the caller's pattern data, its length as the input block gives it."""
        run = self.run
        if expect(run, call, OK):
            length = struct.unpack_from("<I", call["blocks"]["ipb"][1], 8)[0]
            event_address, event = call["blocks"]["event"]
            opb_address, opb = call["blocks"]["opb"]
            digest = sha1(pattern(length))
            opb_length, event_number = struct.unpack_from("<HxxI", opb, 0)
            run.check(opb_length == 28 and event_number == 0 and opb[8:28] == digest and event[8:28] == digest,
                      f"{label(call)}: the output block or the event lacks the SHA-1 of {length} bytes")
            check_changes(run, call, [(opb_address, 2), (opb_address + 4, 24), (event_address + 8, 20)])
            self.events.append(event)
            self.costs.setdefault(f"HashLogExtendEvent {length} bytes", []).append(call["ticks"])

    def pcr_read(self, call):
        value = check_pass_through(self.run, call, 20)
        if value is not None and self.records is not None:
            pcr = struct.unpack_from(">I", call["blocks"]["ipb"][1], 18)[0]
            self.run.check(value == self.pcr_after_appends(pcr),
                           f"{label(call)}: PCR {pcr} is not the log's replay at this point")
        return value

    def get_capability(self, call):
        parameters = check_pass_through(self.run, call, 8)
        if parameters is not None:
            size, count = struct.unpack_from(">II", parameters, 0)
            self.run.check(size == 4 and count == PCR_COUNT, f"{label(call)}: {count} PCRs")

    def hash_all(self, call):
        if expect(self.run, call, OK):
            digest_address, digest = call["blocks"]["digest"]
            self.run.check(digest == sha1(call["blocks"]["data"][1]), f"{label(call)}: the digest is not the data's SHA-1")
            check_changes(self.run, call, [(digest_address, 20)])

    def hash_log_event(self, call):
        run = self.run
        if expect(run, call, OK):
            event_address, event = call["blocks"]["event"]
            opb_address, opb = call["blocks"]["opb"]
            run.check(opb == bytes([8, 0, 0, 0, 0, 0, 0, 0]), f"{label(call)}: output block {opb.hex()}")
            run.check(event[8:28] == sha1(call["blocks"]["data"][1]),
                      f"{label(call)}: the event's digest is not the data's SHA-1")
            check_changes(run, call, [(opb_address, 8), (event_address + 8, 20)])
            self.events.append(event)

    def compact(self, call):
        if expect(self.run, call, OK, edx=1):
            check_changes(self.run, call, [])
            digest = sha1(call["blocks"]["data"][1])
            self.events.append(struct.pack("<II20sII", low(call, "rdx"), COMPACT_EVENT_TYPE, digest, 4,
                                           low(call, "rsi")))

    def memory_overwrite_request(self, call):
        run = self.run
        written = call["blocks"]["ipb"][1][4]
        before = call["mor-before"]
        if expect(run, call, OK):
            check_changes(run, call, [])
            variable = call["mor"]
            run.check(before is not None and (before["status"] != 0 or before["value"] != written),
                      f"{label(call)}: the variable held the byte before the call: {before}")
            run.check(variable is not None and variable["status"] == 0 and variable["size"] == 1 and
                      variable["attributes"] == 7 and variable["value"] == written,
                      f"{label(call)}: the variable reads {variable}, {written:#x} written")
            self.mor_written = written

    def unsupported(self, call):
        check_refused(self.run, call, UNSUPPORTED)

    def shutdown(self, call):
        expect(self.run, call, OK)
        check_changes(self.run, call, [])

    def after_shutdown(self, call):
        out = call["out"]
        last = out["rdi"] & LOW if self.records is None else self.last_record()
        expect(self.run, call, NOT_STARTED, cx=0x0102, ebx=TCPA, edx=0, esi=self.lasa or 0,
               edi=last if last is not None else ~out["rdi"] & LOW)
        check_changes(self.run, call, [])


def state_code(run):
    return NO_MEDIA if run.name == "no-tpm" else NOT_STARTED


def check_calls(run):
    start, data = dumped_log(run)
    records = None
    firmware_count = 0
    if run.name == "swtpm-stopped":
        check_tpm_stopped(run, start, data)
        return None
    if run.name in LOOP_RUNS:
        check_loops(run)
        return None
    if run.name in OPEN_RUNS:
        if not run.check(data, "no log was dumped"):
            return None
        try:
            records = parse_log(data)
        except ValueError as error:
            run.check(False, f"log: {error}")
            return None
        first = next((call for call in run.order if call["name"] == "status-check"), None)
        if first is None or "out" not in first:
            run.check(False, "log: no first StatusCheck")
            return None
        by_address = {start + record["offset"]: index for index, record in enumerate(records)}
        firmware_count = by_address.get(first["out"]["rdi"] & LOW, -1) + 1
        run.check(firmware_count > 0, "log: the first StatusCheck's EDI is not a record")
    else:
        check_start_up_state(run)
    walk = Expectations(run, records, firmware_count)
    code = state_code(run)
    open_interface = run.name in OPEN_RUNS
    shut = False
    pcrs = {}
    handlers = {"hash-log-extend-event": walk.hash_log_extend_event, "pass-through-pcr-read": walk.pcr_read,
                "pass-through-extend": walk.pcr_read, "pass-through-get-capability": walk.get_capability,
                "hash-all": walk.hash_all, "hash-log-event": walk.hash_log_event,
                "compact-hash-log-extend-event": walk.compact,
                "memory-overwrite-request": walk.memory_overwrite_request,
                "hash-log-extend-event-pattern": walk.measure_pattern,
                "shutdown-pre-boot-interface": walk.shutdown}
    for call in run.order:
        name = call["name"]
        function = (call["in"]["rax"] >> 8) & 0xFF
        if function >= 9 or (function == 6 and open_interface and not shut):
            walk.unsupported(call)
        elif not open_interface:
            state_call(run, call, function, code)
        elif name.startswith("refused-"):
            refused_call(run, walk, call, function)
        elif shut or name.endswith("-after-shutdown") or name == "shutdown-pre-boot-interface-again":
            if function == 0:
                walk.after_shutdown(call)
            elif function in (1, 2, 4):
                check_error_header(run, call, NOT_STARTED)
            else:
                check_refused(run, call, NOT_STARTED)
        elif name.startswith("status-check"):
            walk.status_check(call)
        elif name == "pass-through-pcr-read-all":
            pcrs[struct.unpack_from(">I", call["blocks"]["ipb"][1], 18)[0]] = walk.pcr_read(call)
        elif name in handlers:
            handlers[name](call)
            shut |= name == "shutdown-pre-boot-interface"
        if call["name"] == "refused-memory-overwrite-request-reaches-smram" and walk.mor_written is not None:
            run.check(call["mor"] is not None and call["mor"]["value"] == walk.mor_written,
                      f"{label(call)}: the variable changed")
    if records is not None:
        appended = [record["raw"] for record in records[firmware_count:]]
        run.check(appended == walk.events, f"log: the records appended after boot are not exactly the caller's "
                                           f"{len(walk.events)} events ({len(appended)} appended)")
        expected = replay(records)
        run.check(sorted(pcrs) == list(range(PCR_COUNT)), f"{len(pcrs)} PCRs read")
        mismatched = [index for index in range(PCR_COUNT) if pcrs.get(index) != expected[index]]
        run.check(not mismatched, f"log: replay differs from the TPM's PCRs {mismatched}")
        firmware_pcrs = sorted({r["pcr"] for r in records[:firmware_count] if r["type"] != EV_NO_ACTION})
        print(f"log: {len(records)} records, {len(data)} bytes at {start:#x}: {firmware_count} from the firmware "
              f"(PCRs {firmware_pcrs}), {len(appended)} appended by the driver; replays to the TPM's "
              f"{PCR_COUNT - len(mismatched)} of {PCR_COUNT} PCRs")
        check_firmware_tcg(run, walk, pcrs)
        check_pcrs_from_tis(run, expected)
        check_costs(walk)
        if run.name == "exit-boot-services":
            check_exit_pages(run)
        if run.name == "boot":
            check_ownership_conflict(run, start, records, firmware_count)
            check_default_smbase(run)
    return data, pcrs


def refused_call(run, walk, call, function):
    name = call["name"]
    if name in ("refused-hash-log-extend-event-ipb-in-smram", "refused-pass-through-ipb-reaches-smram",
                "refused-hash-log-event-event-in-smram"):
        check_error_header(run, call, INVALID_PARAMETER)
    elif name == "refused-hash-log-extend-event-pcr-24":
        # The digest goes into the caller's record before the TPM refuses the extend; nothing is logged.
        event_address, event = call["blocks"]["event"]
        check_error_header(run, call, TPM_ERROR, [(event_address + 8, 20)])
        run.check(event[8:28] == sha1(pattern(64)), f"{label(call)}: the event's digest is not the data's SHA-1")
    elif name == "refused-hash-all-digest-in-pcie-window":
        check_refused(run, call, INVALID_PARAMETER)
        before = next((f for f in run.all("config-before") if f["call"] == call["number"] - 1), None)
        after = next((f for f in run.all("config-after") if f["call"] == call["number"]), None)
        run.check(before is not None and after is not None and before["bytes"] == after["bytes"],
                  f"{label(call)}: the PCI Express window changed: {before and before['bytes']} -> "
                  f"{after and after['bytes']}")
    else:
        check_refused(run, call, INVALID_PARAMETER)
    before = next((f for f in run.all("region-before") if f["call"] == call["number"] - 1), None)
    after = next((f for f in run.all("region-after") if f["call"] == call["number"]), None)
    if before is not None or after is not None:
        run.check(before is not None and after is not None and before["bytes"] == after["bytes"],
                  f"{label(call)}: the refused output block changed: {before and before['bytes']} -> "
                  f"{after and after['bytes']}")


def check_pcrs_from_tis(run, expected):
    """The PCRs the caller read straight from the TIS, past the driver: each the log's replay."""
    reads = run.all("tis-pcr")
    wrong = []
    for read in reads:
        response = bytes.fromhex(read["response"])
        if len(response) != 30 or response[:10] != bytes.fromhex("00c40000001e00000000") or \
                response[10:30] != expected[read["index"]]:
            wrong.append(read["index"])
    if run.check(len(reads) == PCR_COUNT and not wrong,
                 f"TIS: {len(reads)} PCRs read straight from the TIS, differing from the log's replay: {wrong}"):
        print(f"TIS: the {PCR_COUNT} PCRs read straight from the TIS by the caller are the log's replay")


def check_exit_pages(run):
    """After ExitBootServices the caller found a page of boot-services data, of boot-services code and of
    conventional memory for its refused blocks."""
    pages = run.first("exit-pages")
    found = pages is not None and all(pages[key] for key in ("boot_data", "boot_code", "conventional"))
    refused = [call for call in run.order if call["name"].startswith("refused-after-exit-")]
    if run.check(found and len(refused) == 4, f"after ExitBootServices: no pages for the refused blocks ({pages})"):
        print(f"after ExitBootServices: blocks in boot-services data {pages['boot_data']:#x}, boot-services code "
              f"{pages['boot_code']:#x} and conventional memory {pages['conventional']:#x} refused, "
              f"no error header in the refused output blocks")


def pattern(length):
    """The caller's pattern data (vm/legacy_caller.cpp, CallMeasureData)."""
    return bytes((index * 7 + 3) & 0xFF for index in range(length))


DEFAULT_SMBASE = (0x30000, 0x20000)


def check_default_smbase(run):
    """The SMRAM that q35 keeps at the default SMBASE, which GetCapabilities does not report: what the firmware
    says of it wherever the driver could read it, and the known finding: a HashAll digest at 0x30100 is accepted
    and written there (the second HashAll over 0x30100 hashes the first one's digest). Shown and named; if it
    changes, this fails and says what the run shows now."""
    first = next((call for call in run.order if call["name"] == "smbase-hash-all-digest-at-0x30100"), None)
    second = next((call for call in run.order if call["name"] == "smbase-hash-all-data-at-0x30100"), None)
    if not run.check(first is not None and second is not None, "default SMBASE: the caller made no calls there"):
        return
    start, size = DEFAULT_SMBASE
    described = [f for f in run.all("smram-record") if f["start"] < start + size and start < f["start"] + f["size"]]
    run.check(not described, f"default SMBASE: now described as SMRAM by {described}: the driver must refuse it")
    hobs = run.all("smbase-hob")
    maps = run.all("smbase-map")
    gcd = run.all("smbase-gcd")
    check_changes(run, first, [])
    check_changes(run, second, [(low(second, "rsi"), 20)])
    data = first["blocks"]["data"][1]
    accepted = first["out"]["rax"] & LOW == OK and second["out"]["rax"] & LOW == OK
    written = second["blocks"]["digest"][1] == sha1(sha1(data))
    first["checked"] = second["checked"] = True
    run.check(accepted and written, f"default SMBASE: the known finding no longer shows: EAX "
                                    f"{first['out']['rax'] & LOW:#x} and {second['out']['rax'] & LOW:#x}, the second "
                                    f"digest {'is' if written else 'is not'} the first one's SHA-1")
    if accepted and written:
        describe = "; ".join([f"HOB {h['kind']} {h['start']:#x}+{h['length']:#x} (type "
                              f"{h.get('resource_type', h.get('memory_type')):#x})" for h in hobs] +
                             [f"memory map type {m['type']} {m['start']:#x}, {m['pages']} pages" for m in maps] +
                             [f"GCD type {g['type']} {g['start']:#x}+{g['length']:#x}" for g in gcd])
        outside = first["blocks"]["outside-smm"][1].hex()
        print(f"default SMBASE (finding, named): SMRAM at {start:#x}-{start + size - 1:#x} is described by no SMRAM "
              f"record ({len(run.all('smram-record'))} SMRAM HOB descriptors, none there; GetCapabilities: TSEG "
              f"only), only as {describe}; a HashAll digest at 0x30100 was accepted (EAX 0) and written into it "
              f"(a second HashAll over 0x30100 gave the first digest's SHA-1; outside SMM it reads {outside[:16]}...)")


def check_costs(walk):
    """What an SMI costs, in the time stamp counter's ticks and in microseconds (reported, not asserted)."""
    rate = walk.run.first("tsc")
    for name, ticks in sorted(walk.costs.items()):
        ticks = sorted(t for t in ticks if t is not None)
        if ticks:
            middle = ticks[len(ticks) // 2]
            time = f", {middle * 1000 / rate['ticks_per_ms']:.0f} us" if rate and rate["ticks_per_ms"] else ""
            print(f"cost: {name}: {middle} ticks per SMI (median of {len(ticks)}{time}; QEMU without KVM)")


def check_loops(run):
    """Processors calling in a loop at once: every call answered in its own registers (StatusCheck's registers,
    an unknown function's EAX 3), each once (the dispatcher's count per processor, in check_processors)."""
    loop = run.first("loop")
    if not run.check(loop is not None, "loop: the caller did not run its loops"):
        return
    first = next(call for call in run.order if call["name"] == "status-check")
    lasa, last = first["out"]["rsi"] & LOW, first["out"]["rdi"] & LOW
    looped = [call for call in run.order if call["name"].startswith("loop-")]
    failures = len(run.failures)
    run.check(len(looped) == loop["callers"] * loop["calls_each"],
              f"loop: {len(looped)} calls logged of {loop['callers']} x {loop['calls_each']}")
    for call in run.order:
        function = (call["in"]["rax"] >> 8) & 0xFF
        if function == 0:
            expect(run, call, OK, cx=0x0102, ebx=TCPA, edx=0, esi=lasa, edi=last)
        else:
            expect(run, call, UNSUPPORTED)
    if run.name == "runtime":
        run.check(loop["get_time_calls"] > 0 and loop["get_time_failures"] == 0,
                  f"runtime: GetTime called {loop['get_time_calls']} times, {loop['get_time_failures']} failed")
    ticks = sorted(call["ticks"] for call in looped if call.get("ticks") is not None)
    answered = "every call answered in its own registers" if len(run.failures) == failures else \
        f"{len(run.failures) - failures} calls answered wrongly"
    print(f"loop: {loop['callers']} processors called {loop['calls_each']} times each at once"
          f"{', the boot processor in GetTime ' + str(loop['get_time_calls']) + ' times' if run.name == 'runtime' else ''}"
          f"; {answered}; median {ticks[len(ticks) // 2] if ticks else 0} ticks per SMI")


def state_call(run, call, function, code):
    """The interface not open: every function answers the state's code; StatusCheck still writes its
    registers when the interface is shut down (not when the TCG service is unavailable)."""
    if function == 0 and code == NOT_STARTED:
        expect(run, call, code, cx=0x0102, ebx=TCPA, edx=0, esi=0, edi=0)
        check_changes(run, call, [])
    elif function in (1, 2, 4):
        check_error_header(run, call, code)
    else:
        check_refused(run, call, code)


def check_tpm_stopped(run, start, data):
    """swtpm stopped after the first calls: a measurement fails as a TPM error with nothing logged; a
    pass-through answers with the TPM's failure or the exchange's error; what needs no TPM still works."""
    try:
        records = parse_log(data)
    except ValueError as error:
        run.check(False, f"log: {error}")
        return
    walk = Expectations(run, records, 0)
    for call in run.order:
        if call["name"] == "status-check":
            first = call
            walk.records = None
            walk.status_check(call)
        elif call["name"] == "hash-log-extend-event":
            walk.hash_log_extend_event(call)
        elif call["name"] == "pass-through-pcr-read":
            check_pass_through(run, call, 20)
        elif call["name"] == "hash-log-extend-event-tpm-stopped":
            # The digest goes into the caller's record before the TPM is asked to extend.
            event_address, event = call["blocks"]["event"]
            check_error_header(run, call, TPM_ERROR, [(event_address + 8, 20)])
        elif call["name"] == "pass-through-pcr-read-tpm-stopped":
            eax = call["out"]["rax"] & LOW
            if eax == OK:
                length, tag, size, code, _ = tpm_response(call)
                run.check(tag == 0x00C4 and code != 0 and length == 4 + size,
                          f"{label(call)}: the TPM's answer {tag:#x}/{code:#x} after swtpm stopped")
                expect(run, call, OK)
                what = f"EAX 0 with the TPM's failure answer (return code {code:#x})"
            else:
                run.check(eax in (TPM_ERROR, TIMEOUT), f"{label(call)}: EAX {eax:#x} after swtpm stopped")
                check_error_header(run, call, eax)
                what = f"EAX {eax:#x}"
            print(f"swtpm stopped: HashLogExtendEvent answered {call_eax(run, 'hash-log-extend-event-tpm-stopped')}, "
                  f"PassThroughToTPM {what}")
        elif call["name"] == "hash-all":
            walk.hash_all(call)
        elif call["name"] == "status-check-tpm-stopped":
            expect(run, call, OK, cx=0x0102, ebx=TCPA, edx=0, esi=walk.lasa or 0,
                   edi=(first["out"]["rdi"] & LOW) if not walk.events else start + records[-1]["offset"])
            appended = [record["raw"] for record in records[-len(walk.events):]] if walk.events else []
            run.check(appended == walk.events, "log: the record appended while the TPM was there is not the last")
            check_changes(run, call, [])
    run.check(any(kind == "caller" and f["what"] == "stop-swtpm" for kind, f in run.records),
              "caller: it never asked for swtpm to stop")


def call_eax(run, name):
    call = next((call for call in run.order if call["name"] == name), None)
    return f"{call['out']['rax'] & LOW:#010x}" if call and "out" in call else "nothing"


EV_EFI_BOOT_SERVICES_APPLICATION = 0x80000003


def check_ownership_conflict(run, start, records, firmware_count):
    """The known conflict over the log before ExitBootServices: the boot-time TCG driver keeps its own end
    of the log and writes the record of an image loaded after the calls there, over the records the SMM
    driver appended. Shown and named; if either side changes, this fails and says what the log shows now."""
    loaded = run.first("image-loaded")
    if not run.check(loaded is not None and loaded["status"] == 0, f"ownership conflict: the image did not load "
                                                                   f"({loaded})"):
        return
    area = b"".join(bytes.fromhex(f["bytes"]) for f in run.all("log-after-load"))
    offset = records[firmware_count]["offset"] if len(records) > firmware_count else None
    if not run.check(offset is not None and len(area) >= offset + 32, "ownership conflict: nothing to compare"):
        return
    pcr, event_type = struct.unpack_from("<II", area, offset)
    size = struct.unpack_from("<I", area, offset + 28)[0]
    image_end = offset + 32 + size
    ours = records[firmware_count:]
    survivors = [record for record in ours if record["offset"] >= image_end and
                 area[record["offset"]:record["offset"] + len(record["raw"])] == record["raw"]]
    shown = pcr == 4 and event_type == EV_EFI_BOOT_SERVICES_APPLICATION
    run.check(shown, f"ownership conflict: the known overwrite no longer shows: at the driver's first record "
                     f"(offset {offset}) the log now holds PCR {pcr}, type {event_type:#x}")
    if shown:
        print(f"ownership conflict (known, shown): the boot-time TCG driver wrote its record of the image "
              f"loaded after the calls (PCR 4, EV_EFI_BOOT_SERVICES_APPLICATION, {32 + size} bytes) at offset "
              f"{offset}, over the driver's first appended record; {len(ours) - len(survivors)} of the driver's "
              f"{len(ours)} records are damaged, {len(survivors)} lie behind it intact")


ACCEPTED_AFTER_LOCK = {0: "reserved", 5: "runtime code", 6: "runtime data", 10: "ACPI NVS"}


def check_memory_below_smram(run):
    """Whether the locked driver's SMRAM test can be reached from caller memory: only when memory the
    End-of-DXE map accepts ends at SMRAM. On this firmware it does not; should it, the run says so."""
    below = run.first("below-smram")
    if below is None:
        return
    run.check(below["type"] not in ACCEPTED_AFTER_LOCK,
              f"memory map: {ACCEPTED_AFTER_LOCK.get(below['type'])} memory now ends at SMRAM "
              f"({below['start']:#x}, {below['pages']} pages): give the caller blocks there that reach SMRAM")
    print(f"memory map: below SMRAM, {below['pages']} pages from {below['start']:#x} of type {below['type']} "
          f"(not accepted after the lock), so no caller block reaches SMRAM through the memory-map test")


def check_start_up_state(run):
    """What the firmware's own TCG driver says of the TPM in the runs where the interface is not open: no
    protocol without a TPM; a deactivated TPM flagged in its capability record; a disabled one not (the
    driver must refuse it on the TPM's own permanent flags)."""
    status = run.first("firmware-tcg")
    if not run.check(status is not None, "firmware's EFI_TCG_PROTOCOL: the caller did not look"):
        return
    if run.name == "no-tpm":
        run.check(status["status"] != 0, "firmware's EFI_TCG_PROTOCOL is there without a TPM")
        return
    capability = bytes.fromhex(status.get("capability", ""))
    deactivated = capability[11] if len(capability) == 12 else None
    run.check(status["status"] == 0 and deactivated == (1 if run.name == "deactivated" else 0),
              f"firmware's StatusCheck of a {run.name} TPM: {status}")
    print(f"firmware: EFI_TCG_PROTOCOL's capability {capability.hex()} (TPMDeactivatedFlag {deactivated})")


def check_firmware_tcg(run, walk, pcrs):
    """The firmware's own EFI_TCG_PROTOCOL: its log location and last entry, and its PCR reads, against the driver's."""
    status = run.first("firmware-tcg")
    if not run.check(status is not None and status.get("status") == 0, f"firmware's EFI_TCG_PROTOCOL: {status}"):
        return
    run.check(status["location"] == walk.lasa, f"firmware's StatusCheck: log at {status['location']:#x}, "
                                               f"the driver's ESI {walk.lasa:#x}")
    if run.name in ("boot", "out-dx"):
        run.check(status["last"] == walk.last_before, f"firmware's StatusCheck: last entry {status['last']:#x}, the "
                                                      f"driver's first EDI {walk.last_before:#x}")
    else:  # ExitBootServices measured after the firmware's StatusCheck
        run.check(walk.last_before is not None and status["last"] < walk.last_before,
                  "firmware's StatusCheck: the driver's first EDI is not behind the firmware's last entry")
    reads = run.all("firmware-pcr")
    if run.name == "boot":
        wrong = [read["index"] for read in reads if read["status"] != 0 or
                 bytes.fromhex(read["response"])[10:30] != pcrs.get(read["index"])]
        run.check(len(reads) == PCR_COUNT and not wrong,
                  f"firmware's pass-through: {len(reads)} PCRs read, differing from the driver's {wrong}")


def write_outputs(run, directory, data, pcrs):
    """The log and the PCRs for outside tools; tpm2_eventlog must replay the log to the same PCRs."""
    (directory / "eventlog.bin").write_bytes(data)
    (directory / "pcrs.txt").write_text("".join(f"{index:2d} {pcrs[index].hex()}\n" for index in sorted(pcrs)
                                                if pcrs[index] is not None))
    try:
        result = subprocess.run(["tpm2_eventlog", str(directory / "eventlog.bin")], capture_output=True, text=True,
                                timeout=60)
    except (OSError, subprocess.TimeoutExpired) as error:
        run.check(False, f"tpm2_eventlog: {error}")
        return
    (directory / "eventlog.yaml").write_text(result.stdout + result.stderr)
    if not run.check(result.returncode == 0, f"tpm2_eventlog failed: {result.stderr.strip()[:200]}"):
        return
    replayed = dict(re.findall(r"^\s+(\d+)\s*:\s*0x([0-9A-Fa-f]{40})", result.stdout.split("pcrs:")[-1], re.M))
    wrong = [index for index in range(PCR_COUNT) if str(index) in replayed and
             bytes.fromhex(replayed[str(index)]) != pcrs.get(index)]
    run.check(replayed and not wrong, f"tpm2_eventlog: its replay differs from the TPM's PCRs {wrong or 'none found'}")
    print(f"tpm2_eventlog: replays the log to {len(replayed)} PCRs, all the TPM's")


def main():
    directory = Path(sys.argv[1])
    image = Path(sys.argv[2])
    name = sys.argv[3] if len(sys.argv) > 3 else "boot"
    if name not in RUNS:
        print(f"FAILED: unknown run {name}")
        return 1
    try:
        run = Run(directory, name)
    except Malformed as error:
        print(f"FAILED: {error}")
        return 1
    except (KeyError, AttributeError, TypeError, ValueError, OSError) as error:
        print(f"FAILED: caller.log is incomplete or out of order ({type(error).__name__}: {error})")
        return 1
    # Calls made in rounds of every processor; the loops' calls and the raise past the raising code are not.
    run.mp_calls = ({call["name"] for call in run.order
                     if not call["name"].startswith("loop-") and call["name"] != "unattributed-raise"}
                    if run.name != "exit-boot-services" else set())
    if not run.check(run.platform is not None, "caller: the platform was not found (no published SMI value?)"):
        for failure in run.failures:
            print(f"FAILED: {failure}")
        return 1
    print(f"caller: SMI value {run.platform['swsmi']:#x}, caller memory at {run.platform['memory']:#x}, "
          f"SMRAM from {run.platform['smram_start']:#x}; {len(run.order)} calls")
    if not run.finished:
        # Whatever else would fail follows from this: one line, with where the caller stopped.
        last = next((f"{kind} {fields}" for kind, fields in reversed(run.records)), "nothing")
        print(f"FAILED: caller: it did not finish; its log ends with {last[:160]}")
        return 1
    run.check(not any(kind == "caller" and fields["what"] == "host-silent" for kind, fields in run.records),
              "caller: the host's word never came (QEMU's monitor, CMOS byte 0x50)")
    check_memory_below_smram(run)
    try:
        raisers = check_firmware_log(run, directory, image)
        check_board(run, directory)
        check_processors(run, raisers or [])
        if run.name != "no-tpm":
            check_tis(run)
        result = check_calls(run)
        if result is not None and result[1]:
            write_outputs(run, directory, *result)
        unchecked = [label(call) for call in run.order if not call["checked"]]
        run.check(not unchecked, f"calls with no expectation: {', '.join(unchecked[:4])}")
    except (KeyError, IndexError, TypeError, ValueError, struct.error) as error:
        run.check(False, f"caller.log is incomplete ({type(error).__name__}: {error})")
    for failure in run.failures:
        print(f"FAILED: {failure}")
    if run.failures:
        return 1
    print(f"vm ({name}): every check passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
