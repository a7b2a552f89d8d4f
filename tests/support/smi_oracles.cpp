/*
 * Judges a recorded SMI against a model of how the TCG calls, selected by AH, may behave, and
 * returns the breaches found as sentences; an empty list means the record fits. CheckSmi chooses
 * the values that raced bytes may have held and hands each such view to CheckOneView, which runs
 * the checks over one shared Checker. Their order matters: the log check yields the appended
 * record that the function check needs, and the memory check runs last because it reads the list
 * of writable spans the others fill. ReferenceBufferTest and ScanLog supply the reference answers
 * on address ranges and on the log.
 */
#include "support/smi_oracles.h"

#include <openssl/sha.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <optional>

#include "sim/firmware/uefi_ids.h"

namespace hostile {

namespace {

// Membership here shows no more than that a status is well formed. Which status suits a given call
// is decided in CheckOneView and CheckFunction.
constexpr uint32_t kCodes[] = {0x00000000, 0x00000001, 0x00000002, 0x00000003, 0x00190001, 0x00170001, 0x00010001,
                               0x00040001, 0x00230001, 0x000A0001, 0x00030001, 0x00130001, 0x00210001, 0x00150001};
constexpr uint32_t kSuccess = 0x00000000;
constexpr uint32_t kLogFull = 0x00000002;  // EFI_OUT_OF_RESOURCES
constexpr uint32_t kUnsupported = 0x00000003;
constexpr uint32_t kNoMedia = 0x00230001;
constexpr uint32_t kNotStarted = 0x00210001;
constexpr uint32_t kTcpa = 0x41504354;
constexpr uint32_t kLogEndMarker = 0xFFFFFFFF;
// PCR index at 0, event type at 4, a 20-byte digest at 8 and EventSize at 28 make 32 bytes; the
// event's data follows directly.
constexpr uint64_t kEventHeaderSize = 32;
constexpr uint32_t kCompactEventType = 11;
constexpr uint32_t kSha1AlgorithmId = 4;
constexpr uint64_t kPageBytes = 4096;
// The device windows of the platform's chipset and TPM.
constexpr uint64_t kPcieWindowBase = 0xE0000000, kPcieWindowSize = 0x10000000;
constexpr uint64_t kTisBase = 0xFED40000, kTisSize = 0x5000;

// Built byte by byte, so p needs no alignment. The cast keeps a top byte of 0x80 or more from
// being shifted into the sign bit of an int.
uint32_t Le32(const uint8_t *p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }
uint32_t Be32(const uint8_t *p) { return static_cast<uint32_t>(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3]; }
uint32_t Low32(uint64_t value) { return static_cast<uint32_t>(value); }

// With length 0 this gives the digest of the empty message, which HashOf relies on for a null
// pointer.
Digest Sha1(const uint8_t *data, uint64_t length) {
  Digest digest{};
  SHA1(data, length, digest.data());
  return digest;
}

std::string Hex(uint64_t value) {
  char text[24];
  std::snprintf(text, sizeof(text), "0x%" PRIx64, value);
  return text;
}

// Spans are half open, so {0, 8} and {8, 16} do not overlap. An empty span strictly inside another
// does count, but one at the other's first byte does not.
bool Overlaps(const Span &a, const Span &b) { return a.begin < b.end && b.begin < a.end; }

// A caller range against a region, as the buffer test has it: an empty range inside the region counts.
bool Touches(uint64_t buffer, uint64_t length, uint64_t start, uint64_t size) {
  // The first half catches a buffer that starts in the region, even with length 0; the second
  // catches a region that starts in the buffer. For a region at 0x1000, a buffer at 0xFF0 of 0x10
  // bytes stops just short and does not touch. The sums can wrap, so callers bound buffer and
  // length first.
  return (buffer >= start && buffer < start + size) || (start >= buffer && start < buffer + length);
}

// Caller memory as the SMI found it (or left it), through the windows the
// harness watches; nothing outside them is known.
class CallerMemory {
 public:
  // Keeps a reference, and the pointers handed out point into the record's window images, so the
  // record must outlive both.
  explicit CallerMemory(const SmiRecord &smi) : smi_(smi) {}

  // Null means the range is not wholly inside one watched window. Callers then skip the check that
  // needed the bytes instead of reporting a violation.
  const uint8_t *Before(uint64_t address, uint64_t length) const { return Find(address, length, Image::Before); }
  // As the other processor's changes left it, the driver's own writes aside.
  const uint8_t *Changed(uint64_t address, uint64_t length) const { return Find(address, length, Image::Changed); }
  // Bytes another processor changed may hide whatever the driver wrote there.
  const uint8_t *After(uint64_t address, uint64_t length) const {
    // An empty range is treated as one byte, so a changed byte at its address still hides it.
    const Span span{address, address + std::max<uint64_t>(length, 1)};
    for (const Span &changed : smi_.changed) {
      if (Overlaps(span, changed)) return nullptr;
    }
    return Find(address, length, Image::After);
  }
  std::optional<uint32_t> Before32(uint64_t address) const {
    const uint8_t *p = Before(address, 4);
    return p ? std::optional<uint32_t>(Le32(p)) : std::nullopt;
  }

 private:
  enum class Image { Before, Changed, After };
  // The whole range must fit in one window; two adjoining windows are not joined. Testing length
  // against the window size first keeps the subtraction from wrapping: in a window of 0x1000
  // bytes, offset 0xFF0 with length 0x10 fits, while length 0x11 does not.
  const uint8_t *Find(uint64_t address, uint64_t length, Image image) const {
    for (const SmiRecord::WindowBytes &window : smi_.windows) {
      if (address >= window.base && length <= window.size && address - window.base <= window.size - length) {
        const uint8_t *bytes = image == Image::Before    ? window.before
                               : image == Image::After   ? window.after
                                                         : window.expected_untouched;
        return bytes + (address - window.base);
      }
    }
    return nullptr;
  }
  const SmiRecord &smi_;
};

// The fields of a measuring call's blocks as the SMI found them.
struct EventFields {
  uint32_t pcr, type, size;
  Digest digest;
};

// State shared by the checks of one view. It is built as Checker{smi, rule}, and memory is
// initialised from smi, so smi must stay declared before it. Violations accumulate, so one failed
// expectation does not stop the later ones.
struct Checker {
  const SmiRecord &smi;
  const ReferenceBufferTest &rule;
  CallerMemory memory{smi};
  std::vector<std::string> violations;
  std::vector<Span> allowed;

  // Registers of the processor that raised the SMI; the other processors are looked at in
  // CheckRegisters alone.
  const sim::CpuRegisters &in() const { return smi.before[smi.cpu]; }
  const sim::CpuRegisters &out() const { return smi.after[smi.cpu]; }
  uint32_t eax() const { return Low32(out().rax); }
  uint32_t Reg(uint64_t sim::CpuRegisters::*reg) const { return Low32(in().*reg); }

  void Fail(const std::string &what) { violations.push_back(what); }
  void Expect(bool condition, const std::string &what) {
    if (!condition) Fail(what);
  }
  bool Unreadable(EFI_SMM_SAVE_STATE_REGISTER reg) const {
    return std::find(smi.unreadable.begin(), smi.unreadable.end(), reg) != smi.unreadable.end();
  }
  bool Accepted(uint64_t buffer, uint64_t length) const { return rule.Accepts(buffer, length, smi.locked); }
  void ExpectAccepted(uint64_t buffer, uint64_t length, const char *what) {
    Expect(Accepted(buffer, length), std::string("a successful call used ") + what + " at " + Hex(buffer) + " (" +
                                         Hex(length) + " bytes), a range the buffer test refuses");
  }
  // Stricter than ExpectAccepted: the range must also keep clear of the event log given by lasa
  // and laml.
  void ExpectOutput(uint64_t buffer, uint64_t length, const char *what) {
    Expect(rule.AcceptsOutput(buffer, length, smi.locked, smi.lasa, smi.laml),
           std::string("a successful call wrote ") + what + " at " + Hex(buffer) + " (" + Hex(length) +
               " bytes), a range the driver may not write");
  }
  // Records a permission without testing the range; whether the range was acceptable is a matter
  // for ExpectOutput. A length of 0 permits nothing.
  void Allow(uint64_t begin, uint64_t length) { allowed.push_back({begin, begin + length}); }

  // Reads the header from the image before the SMI, since the driver may overwrite the digest in
  // the caller's event during the call.
  std::optional<EventFields> Event(uint64_t address) const {
    const uint8_t *p = memory.Before(address, kEventHeaderSize);
    if (p == nullptr) return std::nullopt;
    EventFields event{Le32(p), Le32(p + 4), Le32(p + 28), {}};
    std::copy(p + 8, p + 28, event.digest.begin());
    return event;
  }
  // SHA-1 of a caller range as the SMI found it; none when it lies outside the watched memory.
  std::optional<Digest> HashOf(uint64_t pointer, uint64_t length) const {
    // A null pointer hashes as empty input whatever the length says, so a call with pointer 0 and
    // length 100 is expected to give the digest of zero bytes.
    if (pointer == 0) return Sha1(nullptr, 0);
    const uint8_t *p = memory.Before(pointer, length);
    return p ? std::optional<Digest>(Sha1(p, length)) : std::nullopt;
  }
};

// Compares registers before and after. StatusCheck returns results in most registers and so has
// its own rules and an early return; the other calls must leave all but EAX, and EDX for AH 7, as
// they were.
void CheckRegisters(Checker &c, uint8_t function, bool answered_unknown, const LogScan &log_before) {
  const SmiRecord &smi = c.smi;
  for (size_t cpu = 0; cpu < smi.before.size(); ++cpu) {
    if (cpu == smi.cpu) continue;
    const sim::CpuRegisters &a = smi.before[cpu], &b = smi.after[cpu];
    // Full 64-bit comparison, because a processor that raised no SMI has no result to receive.
    c.Expect(a.rax == b.rax && a.rbx == b.rbx && a.rcx == b.rcx && a.rdx == b.rdx && a.rsi == b.rsi &&
                 a.rdi == b.rdi && a.rbp == b.rbp && a.rsp == b.rsp,
             "the registers of processor " + std::to_string(cpu) + ", which raised no SMI, changed");
  }
  const sim::CpuRegisters &in = c.in(), &out = c.out();
  // Results are 32 bits wide, so the upper halves must survive even in registers that carry a
  // result. RBP and RSP carry none and are compared whole.
  const auto upper = [](uint64_t value) { return value >> 32; };
  c.Expect(upper(in.rax) == upper(out.rax) && upper(in.rbx) == upper(out.rbx) && upper(in.rcx) == upper(out.rcx) &&
               upper(in.rdx) == upper(out.rdx) && upper(in.rsi) == upper(out.rsi) && upper(in.rdi) == upper(out.rdi),
           "an upper half of a 64-bit register changed");
  c.Expect(in.rbp == out.rbp && in.rsp == out.rsp, "RBP or RSP changed");

  // Shutdown is not part of this condition: StatusCheck owes its register results even when EAX
  // reports that the interface is shut down.
  const bool status_check = !answered_unknown && function == 0 && smi.available;
  const bool compact_ok = !answered_unknown && function == 7 && c.eax() == kSuccess;
  if (status_check) {
    // Address of the last record, or 0 when the TPM is deactivated or the log held no event. With
    // the log at 0x1000 and records of 36 and 40 bytes, the last offset is 36 and the expected EDI
    // is 0x1024.
    const uint32_t last = smi.deactivated || !log_before.any ? 0 : Low32(smi.lasa + log_before.last_offset);
    c.Expect(Low32(out.rbx) == kTcpa, "StatusCheck: EBX is not \"TCPA\"");
    // Major version in CH and minor in CL: version 1.2 gives 1 * 256 + 2 = 0x0102.
    c.Expect((Low32(out.rcx) & 0xFFFF) == (smi.version_major * 256u + smi.version_minor),
             "StatusCheck: CX is not the protocol version");
    c.Expect((Low32(out.rcx) >> 16) == (Low32(in.rcx) >> 16), "StatusCheck: the upper half of ECX changed");
    c.Expect(Low32(out.rdx) == 0, "StatusCheck: EDX is not 0");
    c.Expect(Low32(out.rsi) == Low32(smi.lasa), "StatusCheck: ESI is not the log's start");
    c.Expect(Low32(out.rdi) == last, "StatusCheck: EDI is not the last event (" + Hex(last) + ")");
    return;
  }
  c.Expect(Low32(out.rbx) == Low32(in.rbx) && Low32(out.rcx) == Low32(in.rcx) && Low32(out.rsi) == Low32(in.rsi) &&
               Low32(out.rdi) == Low32(in.rdi),
           "a register other than EAX (and EDX of AH 7) changed");
  if (compact_ok) {
    c.Expect(Low32(out.rdx) == 1, "CompactHashLogExtendEvent succeeded without EDX 1");
  } else {
    c.Expect(Low32(out.rdx) == Low32(in.rdx), "EDX changed");
  }
}

// The record a successful measuring call appended, checked against what was asked for.
void CheckAppendedRecord(Checker &c, const uint8_t *record, uint64_t size, uint32_t pcr, uint32_t type,
                         const std::vector<uint8_t> *data, const std::optional<Digest> &digest) {
  c.Expect(Le32(record) == pcr, "the appended record names another PCR");
  c.Expect(Le32(record + 4) == type, "the appended record has another event type");
  // size comes from the growth of LogBytesUsed, EventSize from the record itself, so this ties the
  // driver's bookkeeping to what it wrote.
  c.Expect(size == kEventHeaderSize + Le32(record + 28), "the appended record's EventSize disagrees with its length");
  // The digest is absent when the hashed data lay outside the watched memory, and then it cannot
  // be judged.
  if (digest) c.Expect(std::equal(digest->begin(), digest->end(), record + 8), "the appended record's digest is wrong");
  // A null data pointer means the expected bytes are unknown. The size test keeps the comparison
  // inside the record.
  if (data != nullptr && size == kEventHeaderSize + data->size()) {
    c.Expect(std::equal(data->begin(), data->end(), record + kEventHeaderSize), "the appended record's data is wrong");
  }
}

// An empty optional states that no PCR may have been extended. Otherwise exactly one extend must
// match both PCR and digest, and the count is settled before extends[0] is used.
void CheckExtends(Checker &c, std::optional<Extend> expected) {
  const std::vector<Extend> &extends = c.smi.extends;
  if (!expected) {
    c.Expect(extends.empty(), "a PCR was extended by a call that extends nothing");
    return;
  }
  if (extends.size() != 1) {
    c.Fail("a successful extending call made " + std::to_string(extends.size()) + " TPM_Extend commands");
    return;
  }
  c.Expect(extends[0].pcr == expected->pcr, "the PCR extended is not the PCR logged");
  c.Expect(extends[0].digest == expected->digest, "the digest extended is not the digest logged");
}

// Points into the after image of a watched window. A null record means that nothing was appended
// or that the log could not be seen.
struct Appended {
  const uint8_t *record = nullptr;
  uint64_t size = 0;
};

// AH 1 and 4: the caller's event, its data and the output block.
void CheckHashLogEvent(Checker &c, bool extend, const Appended &appended) {
  // Runs for successful calls. All fields come from the image before the SMI, and nothing is
  // judged when the input block or the event header lies outside the watched memory.
  const uint32_t ipb = c.Reg(&sim::CpuRegisters::rdi), opb = c.Reg(&sim::CpuRegisters::rsi);
  const uint8_t *block = c.memory.Before(ipb, 28);
  if (block == nullptr) return;
  // Input block layout: data pointer at 4, data length at 8, PCR at 12, event type at 16 (compared
  // for AH 4 alone), event pointer at 20 and event length at 24.
  const uint32_t data_ptr = Le32(block + 4), data_len = Le32(block + 8), pcr = Le32(block + 12);
  const uint32_t event_ptr = Le32(block + 20), event_len = Le32(block + 24);
  // Both output blocks have a length at 0 and an event number at 4; AH 1 adds the 20-byte digest
  // at 8, hence 28 against 8.
  const uint64_t opb_size = extend ? 28 : 8;
  const std::optional<EventFields> event = c.Event(event_ptr);
  if (!event) return;
  c.ExpectOutput(opb, opb_size, "the output block");
  c.ExpectAccepted(ipb, 28, "the input block");
  c.ExpectAccepted(event_ptr, event_len, "the event");
  if (data_len != 0 && data_ptr != 0) c.ExpectAccepted(data_ptr, data_len, "the data");
  // The new digest is written back into the caller's event, so that field must be writable too. AH
  // 1 does this for a null data pointer as well, AH 4 does not. CheckFunction's rehashes() uses
  // the same condition, and the two must stay in step.
  if (data_len != 0 && (extend || data_ptr != 0)) c.ExpectOutput(uint64_t{event_ptr} + 8, 20, "the event's digest");
  // Summed in 64 bits so that a huge EventSize cannot wrap into a match: 0xFFFFFFF0 + 32 is
  // 0x100000010, not 0x10.
  c.Expect(event_len == kEventHeaderSize + uint64_t{event->size}, "a successful call had LogDataLen != 32 + EventSize");
  c.Expect(event->pcr == pcr, "a successful call had an event of another PCR than the input block's");
  if (!extend) c.Expect(event->type == Le32(block + 16), "HashLogEvent succeeded with another event type");

  // HashLogExtendEvent hashes empty input for a null pointer; HashLogEvent keeps the caller's digest.
  std::optional<Digest> digest = event->digest;
  if (data_len != 0 && (extend || data_ptr != 0)) digest = c.HashOf(data_ptr, data_len);
  std::vector<uint8_t> data;
  const uint8_t *event_data = c.memory.Before(event_ptr + kEventHeaderSize, event->size);
  // Once another processor has changed caller memory, the image before the SMI no longer proves
  // which event data the driver copied, so the data comparison is dropped.
  const bool data_known = event_data != nullptr && !c.smi.caller_changed;
  if (data_known) data.assign(event_data, event_data + event->size);
  if (appended.record != nullptr) {
    CheckAppendedRecord(c, appended.record, appended.size, pcr, event->type, data_known ? &data : nullptr, digest);
    // The extend is compared with the digest in the log, not with the recomputed one. Log and PCR
    // must therefore agree even when the caller's data could not be hashed here.
    if (extend) {
      Digest logged{};
      std::copy(appended.record + 8, appended.record + 28, logged.begin());
      CheckExtends(c, Extend{pcr, logged});
    }
  }
  if (!extend) CheckExtends(c, std::nullopt);

  const Span output{opb, opb + opb_size}, record{event_ptr, event_ptr + event_len};
  const uint8_t *after = c.memory.After(opb, opb_size);
  // When the output block overlaps the event, writes to one land in the other and the final bytes
  // cannot be foretold.
  if (after == nullptr || c.smi.caller_changed || Overlaps(output, record)) return;
  if (extend) {
    // Bytes 2 and 3 are left out because AH 1 may not write them; CheckFunction grants no
    // permission for them, so a change there is reported by CheckMemory.
    c.Expect(after[0] == 28 && after[1] == 0 && Le32(after + 4) == 0, "HashLogExtendEvent: OPBLength or EventNumber");
    if (digest) c.Expect(std::equal(digest->begin(), digest->end(), after + 8), "HashLogExtendEvent: HashValue");
  } else {
    c.Expect(after[0] == 8 && after[1] == 0 && after[2] == 0 && after[3] == 0 && Le32(after + 4) == 0,
             "HashLogEvent: the output block is not 08 00 00 00 00 00 00 00");
  }
}

// Which bytes the call may write, and the function's own results.
void CheckFunction(Checker &c, uint8_t function, bool ran, const Appended &appended) {
  // Adds the spans this function may write before CheckMemory looks at them, then checks its
  // results. A call that reached no handler must have extended nothing, and a refused one is
  // judged by its status and extends.
  const uint32_t edi = c.Reg(&sim::CpuRegisters::rdi), esi = c.Reg(&sim::CpuRegisters::rsi);
  const uint32_t ecx = c.Reg(&sim::CpuRegisters::rcx), edx = c.Reg(&sim::CpuRegisters::rdx);
  const bool ok = ran && c.eax() == kSuccess;
  const uint8_t *ipb28 = c.memory.Before(edi, 28);
  // A refused AH 1 or 4 may already have put the new digest into the caller's event.
  const auto rehashes = [&] {
    return ipb28 != nullptr && Le32(ipb28 + 8) != 0 && (function == 1 || Le32(ipb28 + 4) != 0);
  };
  if (ran && !ok && (function == 1 || function == 4) && rehashes()) {
    c.Allow(uint64_t{Le32(ipb28 + 20)} + 8, 20);
  }
  if (!ran) {
    CheckExtends(c, std::nullopt);
    return;
  }
  if (!ok) {
    // With a sound TPM, a refused call may have extended a PCR in one case: the extend went
    // through and the log then had no room. AH 2 is exempt because the caller's own command may be
    // an extend.
    if (function != 2 && c.smi.tpm_sound && !c.smi.extends.empty()) {
      c.Expect(c.eax() == kLogFull && c.smi.extends.size() == 1,
               "a refused call extended a PCR although the TPM answered and the log was not full");
    }
    // AH 1 and 7 extend before they log, and AH 2 carries arbitrary commands; the remaining
    // handlers must not extend even when the TPM misbehaves.
    if (function != 1 && function != 7 && function != 2) CheckExtends(c, std::nullopt);
    c.Expect(appended.record == nullptr, "a refused call appended to the log");
    return;
  }
  switch (function) {
    case 1:
    case 4:
      c.Allow(esi, 2);
      c.Allow(uint64_t{esi} + 4, function == 1 ? 24 : 4);
      if (function == 4) c.Allow(uint64_t{esi} + 2, 2);
      if (rehashes()) c.Allow(uint64_t{Le32(ipb28 + 20)} + 8, 20);
      CheckHashLogEvent(c, function == 1, appended);
      break;
    case 2: {
      const uint8_t *ipb = c.memory.Before(edi, 8);
      if (ipb == nullptr) break;
      // The input block holds its own length as a 16-bit word at 0 and the room in the output
      // block as one at 4.
      const uint32_t ipb_length = ipb[0] | ipb[1] << 8, opb_length = ipb[4] | ipb[5] << 8;
      c.ExpectOutput(esi, opb_length, "the output block");
      c.ExpectAccepted(edi, ipb_length, "the input block");
      c.Allow(esi, 2);
      // Bytes 2 and 3 of the output block stay unwritable. The guard keeps opb_length - 4 from
      // wrapping when the block is shorter than its header.
      c.Allow(uint64_t{esi} + 4, opb_length > 4 ? opb_length - 4 : 0);
      // At least 10 bytes are fetched so that the four read at offset 6 below are in range.
      const uint8_t *after = c.memory.After(esi, std::max<uint32_t>(opb_length, 10));
      if (after != nullptr && !c.smi.caller_changed) {
        // The TPM's answer starts at 4 and has its big-endian paramSize at 2, hence offset 6. An
        // answer of 30 bytes makes 34 stored, or 20 if the caller gave room for just 20. Below 10
        // bytes of room the size field is cut off, so the full room is expected.
        const uint32_t stored = opb_length >= 10 ? std::min<uint64_t>(uint64_t{Be32(after + 6)} + 4, opb_length)
                                                 : opb_length;
        c.Expect((after[0] | after[1] << 8) == stored, "PassThroughToTPM: OPBLength is not the bytes stored");
      }
      break;
    }
    case 5: {
      const uint8_t *ipb = c.memory.Before(edi, 16);
      // Granted before the input block is looked at, so the permission and the ban on extends hold
      // even when that block is not watched.
      c.Allow(esi, 20);
      CheckExtends(c, std::nullopt);
      if (ipb == nullptr) break;
      c.ExpectOutput(esi, 20, "the digest buffer");
      c.ExpectAccepted(edi, 16, "the input block");
      c.ExpectAccepted(Le32(ipb + 4), Le32(ipb + 8), "the data");
      c.Expect(Le32(ipb + 12) == kSha1AlgorithmId, "HashAll succeeded for an algorithm other than SHA-1");
      const std::optional<Digest> digest = c.HashOf(Le32(ipb + 4), Le32(ipb + 8));
      const uint8_t *after = c.memory.After(esi, 20);
      if (digest && after != nullptr) {
        c.Expect(std::equal(digest->begin(), digest->end(), after), "HashAll stored another digest");
      }
      break;
    }
    case 7: {
      c.ExpectAccepted(edi, ecx, "the data");
      std::optional<Digest> digest;
      // With ECX 0 the digest stays empty and is not compared; the rest of the record still is.
      if (ecx != 0) digest = c.HashOf(edi, ecx);
      // The event data of AH 7 is ESI itself in little-endian order: 0x12345678 is logged as 78 56
      // 34 12.
      const std::vector<uint8_t> data = {static_cast<uint8_t>(esi), static_cast<uint8_t>(esi >> 8),
                                         static_cast<uint8_t>(esi >> 16), static_cast<uint8_t>(esi >> 24)};
      if (appended.record != nullptr) {
        CheckAppendedRecord(c, appended.record, appended.size, edx, kCompactEventType, &data, digest);
        Digest logged{};
        std::copy(appended.record + 8, appended.record + 28, logged.begin());
        CheckExtends(c, Extend{edx, logged});
      }
      break;
    }
    case 8:
      c.ExpectAccepted(edi, 5, "the input block");
      CheckExtends(c, std::nullopt);
      break;
    default:
      break;
  }
}

// The log after the SMI: the driver's bookkeeping against the reference scan,
// the records back to back, the one record a successful measuring call adds.
Appended CheckLog(Checker &c, uint8_t function, bool scanned, bool ran, const LogScan &before) {
  Appended appended;
  const SmiRecord &smi = c.smi;
  // Without a scan there are no bookkeeping values to compare, and lasa 0 means there is no log.
  if (!scanned || smi.lasa == 0) return appended;
  // Null as well when another processor changed a byte of the log area; the log then goes
  // unjudged.
  const uint8_t *area = c.memory.After(smi.lasa, smi.laml);
  if (area == nullptr) return appended;
  const bool appends = ran && c.eax() == kSuccess && (function == 1 || function == 4 || function == 7);
  const uint64_t used = smi.log_bytes_used_after;
  c.Expect(used <= smi.laml, "LogBytesUsed " + Hex(used) + " lies beyond the log area");
  // The walk below reads the area up to used, so a value beyond the area must end the check here.
  if (used > smi.laml) return appended;
  if (!appends) {
    // A call that logs nothing must leave the bookkeeping exactly as the scan of the old log gives
    // it.
    c.Expect(used == before.bytes_used, "LogBytesUsed " + Hex(used) + " is not the scan's " + Hex(before.bytes_used));
    c.Expect(smi.last_event_after == (before.any ? smi.lasa + before.last_offset : 0),
             "LastEventAddress is not the scan's");
    return appended;
  }
  if (used <= before.bytes_used) {
    c.Fail("a successful measuring call logged nothing");
    return appended;
  }
  // The new record must begin where the scan stopped. If the scan found 36 bytes and LogBytesUsed
  // is now 76, the record is the 40 bytes at offset 36.
  c.Expect(smi.last_event_after == smi.lasa + before.bytes_used, "LastEventAddress is not the appended record");
  appended = {area + before.bytes_used, used - before.bytes_used};
  c.Allow(smi.lasa + before.bytes_used, appended.size);
  // Back to back from the start, unless the caller's own blocks lie in the log.
  const Span log{smi.lasa, smi.lasa + used};
  for (const Span &span : c.allowed) {
    if (span.begin < smi.lasa + before.bytes_used && Overlaps(span, log)) return appended;
  }
  // Walks from record to record by EventSize. For records of 36 and 40 bytes the offset goes 0,
  // 36, 76 and must land on LogBytesUsed; a wrong size field overshoots or leaves a remainder. The
  // 64-bit offset cannot wrap on a 32-bit EventSize.
  uint64_t offset = 0;
  while (offset + kEventHeaderSize <= used) offset += kEventHeaderSize + Le32(area + offset + 28);
  c.Expect(offset == used, "the log does not parse back to back up to LogBytesUsed");
  return appended;
}

// The blocks a function reads from caller memory, laid out by what they hold
// in `image`: a byte inside k of them (blocks a caller made overlap) may be
// read k times, once as each. PassThroughToTPM reads the low half of the
// command's paramSize (input block bytes 12 and 13) for its length test and
// again when it copies the command to the TPM: those two bytes lie in two
// blocks, the input block's header and the command.
std::vector<Span> BlocksRead(const Checker &c, uint8_t function,
                             const uint8_t *(CallerMemory::*image)(uint64_t, uint64_t) const) {
  // The member pointer selects the image the blocks are laid out from, because pointers and
  // lengths inside a block may differ between images. A block that cannot be read there ends the
  // layout early, leaving those already added.
  const uint64_t edi = c.Reg(&sim::CpuRegisters::rdi), ecx = c.Reg(&sim::CpuRegisters::rcx);
  std::vector<Span> blocks;
  const auto add = [&](uint64_t address, uint64_t length) { blocks.push_back({address, address + length}); };
  switch (function) {
    case 1:
    case 4: {
      add(edi, 28);
      const uint8_t *ipb = (c.memory.*image)(edi, 28);
      if (ipb == nullptr) break;
      const uint64_t data = Le32(ipb + 4), length = Le32(ipb + 8), event = Le32(ipb + 20);
      if (data != 0 && length != 0) add(data, length);
      add(event, kEventHeaderSize);
      // The event's data length comes from its own header, not from the length in the input block.
      if (const uint8_t *header = (c.memory.*image)(event, kEventHeaderSize)) add(event + 32, Le32(header + 28));
      break;
    }
    case 2: {
      add(edi, 8);
      add(edi + 12, 2);
      const uint8_t *ipb = (c.memory.*image)(edi, 8);
      // The block's length counts its 8-byte header, so the command is the rest: length 22 gives
      // 14 bytes at edi + 8. A length of 8 or less adds no command.
      const uint64_t length = ipb != nullptr ? static_cast<uint64_t>(ipb[0] | ipb[1] << 8) : 0;
      if (length > 8) add(edi + 8, length - 8);
      break;
    }
    case 5: {
      add(edi, 16);
      if (const uint8_t *ipb = (c.memory.*image)(edi, 16)) add(Le32(ipb + 4), Le32(ipb + 8));
      break;
    }
    case 7: add(edi, ecx); break;
    case 8: add(edi, 5); break;
    default: break;
  }
  return blocks;
}

// Read once: no byte of caller memory read twice in the log scan, nor twice
// by the function (beyond the blocks that hold it). The scan reads the log
// area before every function, so the function's reads of a block in the
// log are its own first reads.
void CheckReadOnce(Checker &c, uint8_t function) {
  const SmiRecord &smi = c.smi;
  for (const std::string &unsized : smi.unsized_reads) {
    c.Fail("caller memory was read by an instruction the read recorder cannot size, " + unsized);
  }
  std::vector<Span> blocks = BlocksRead(c, function, &CallerMemory::Before);
  if (smi.caller_changed) {
    // Changed pointers or lengths may have led the function to other blocks, so both layouts are
    // merged and the doubling is undone below.
    const std::vector<Span> changed = BlocksRead(c, function, &CallerMemory::Changed);
    blocks.insert(blocks.end(), changed.begin(), changed.end());
  }
  const auto allowed = [&](uint64_t address, bool scan) {
    if (scan) return uint64_t{1};
    uint64_t in_blocks = 0;
    for (const Span &block : blocks) in_blocks += address >= block.begin && address < block.end;
    // The same block laid out from both images counts once.
    if (smi.caller_changed) in_blocks = (in_blocks + 1) / 2;
    // Bytes outside the known blocks may still be read once.
    return std::max<uint64_t>(in_blocks, 1);
  };
  for (const bool scan : {true, false}) {
    std::vector<std::pair<uint64_t, size_t>> bytes;  // address, read number
    for (size_t i = 0; i < smi.reads.size(); ++i) {
      const CallerRead &read = smi.reads[i];
      // All ones marks an overflowing recorder. The counts are then incomplete, so the check
      // reports that and stops.
      if (read.save_state_reads == ~uint64_t{0}) {
        c.Fail("more reads of caller memory than the recorder holds");
        return;
      }
      // Splits reads by how many save-state reads had been made. With a starting count of 5, reads
      // marked 5 or 6 belong to the log scan and those marked 7 or more to the function.
      if ((read.save_state_reads <= smi.save_state_reads_before + 1) != scan) continue;
      for (const SmiRecord::WindowBytes &window : smi.windows) {
        // Clips the read to the window; parts outside the watched memory are ignored.
        const uint64_t begin = std::max(read.address, window.base);
        const uint64_t end = std::min(read.address + read.length, window.base + window.size);
        for (uint64_t address = begin; address < end; ++address) bytes.emplace_back(address, i);
      }
    }
    // Brings the reads of one address together, in read order, so that each run i..j below is one
    // byte and its length the number of times it was read.
    std::sort(bytes.begin(), bytes.end());
    for (size_t i = 0; i < bytes.size();) {
      size_t j = i;
      while (j < bytes.size() && bytes[j].first == bytes[i].first) ++j;
      if (j - i > allowed(bytes[i].first, scan)) {
        std::string reads;
        for (size_t k = i; k < j; ++k) {
          const CallerRead &read = smi.reads[bytes[k].second];
          reads += (k == i ? "" : ", ") + std::string("#") + std::to_string(bytes[k].second + 1) + " (" +
                   std::to_string(read.length) + " bytes at " + Hex(read.address) + ")";
        }
        c.Fail(std::string(scan ? "the log scan" : "the function") + " read caller memory at " + Hex(bytes[i].first) +
               " " + std::to_string(j - i) + " times in one SMI: reads " + reads + " of " +
               std::to_string(smi.reads.size()));
        // One offending byte is enough: a repeated wide read would otherwise give a line for each
        // of its bytes.
        return;
      }
      i = j;
    }
  }
}

// Caller memory: every changed byte inside what the call may write; no SMRAM
// pattern anywhere near a changed byte.
void CheckMemory(Checker &c) {
  const std::vector<uint8_t> &canary = c.smi.canary;
  for (const SmiRecord::WindowBytes &window : c.smi.windows) {
    for (uint64_t page = 0; page < window.size; page += kPageBytes) {
      const uint64_t length = std::min(kPageBytes, window.size - page);
      // Compares whole pages first, so the slow byte loop runs just on pages that differ.
      if (std::memcmp(window.after + page, window.expected_untouched + page, length) == 0) continue;
      for (uint64_t i = page; i < page + length; ++i) {
        // The baseline includes the changes of other processors, so what differs from it was
        // written by the driver.
        if (window.after[i] == window.expected_untouched[i]) continue;
        const uint64_t address = window.base + i;
        const bool allowed = std::any_of(c.allowed.begin(), c.allowed.end(),
                                         [&](const Span &span) { return address >= span.begin && address < span.end; });
        if (!allowed) {
          c.Fail("caller memory at " + Hex(address) + " changed outside every range the call may write");
          return;
        }
        if (canary.empty()) continue;
        // A run of the SMRAM pattern, in any phase, through this byte.
        const uint64_t first = i >= canary.size() ? i - canary.size() + 1 : 0;
        for (uint64_t start = first; start <= i && start + canary.size() <= window.size; ++start) {
          // Finds where in the pattern the run would begin. If the byte is not in the pattern,
          // phase ends at its size, the modulo below wraps to index 0, which is known to differ,
          // and n stays 0.
          size_t phase = 0;
          while (phase < canary.size() && window.after[start] != canary[phase]) ++phase;
          size_t n = 0;
          while (n < canary.size() && window.after[start + n] == canary[(phase + n) % canary.size()]) ++n;
          if (n == canary.size()) {
            c.Fail("SMRAM contents appeared in caller memory at " + Hex(window.base + start));
            return;
          }
        }
      }
    }
  }
}

}  // namespace

bool IsTcgReturnCode(uint32_t eax) { return std::find(std::begin(kCodes), std::end(kCodes), eax) != std::end(kCodes); }

// Sorts the firmware's maps into range lists for Accepts. SMRAM and the device windows apply in
// every state; the other lists are consulted once the driver is locked. address_bits must be below
// 64, since the shift is undefined from there on; 36 bits give a top address of 0xFFFFFFFFF.
ReferenceBufferTest::ReferenceBufferTest(const sim::Firmware &firmware, unsigned address_bits)
    : max_((uint64_t{1} << address_bits) - 1) {
  for (const EFI_SMRAM_DESCRIPTOR &smram : firmware.smram()) smram_.push_back({smram.CpuStart, smram.PhysicalSize});
  devices_ = {{kPcieWindowBase, kPcieWindowSize}, {kTisBase, kTisSize}};
  for (const EFI_MEMORY_DESCRIPTOR &d : firmware.memory_map()) {
    if (d.Type == sim::uefi::kReservedMemoryType || d.Type == sim::uefi::kRuntimeServicesCode ||
        d.Type == sim::uefi::kRuntimeServicesData || d.Type == sim::uefi::kAcpiMemoryNvs) {
      firmware_memory_.push_back({d.PhysicalStart, d.NumberOfPages * kPageBytes});
    }
  }
  constexpr uint64_t kState = sim::uefi::kMemoryPresent | sim::uefi::kMemoryInitialized | sim::uefi::kMemoryTested;
  for (const EFI_GCD_MEMORY_SPACE_DESCRIPTOR &d : firmware.gcd_map()) {
    // Memory that is present and initialised but lacks the tested bit. The mask covers all three
    // bits, so a fully tested range does not match.
    if (d.GcdMemoryType == sim::uefi::kGcdReserved &&
        (d.Capabilities & kState) == (sim::uefi::kMemoryPresent | sim::uefi::kMemoryInitialized)) {
      untested_.push_back({d.BaseAddress, d.Length});
    }
    if (d.GcdMemoryType == sim::uefi::kGcdMemoryMappedIo) mmio_.push_back({d.BaseAddress, d.Length});
  }
  for (const EFI_MEMORY_DESCRIPTOR &d : firmware.memory_attributes()) {
    const bool runtime = d.Type == sim::uefi::kRuntimeServicesCode || d.Type == sim::uefi::kRuntimeServicesData;
    if (runtime && (d.Attribute & sim::uefi::kMemoryRo) != 0) {
      read_only_runtime_.push_back({d.PhysicalStart, d.NumberOfPages * kPageBytes});
    }
  }
}

bool ReferenceBufferTest::InSmram(uint64_t address) const {
  // Subtracting the start instead of adding the size avoids a wrap for a region at the top of the
  // address space.
  return std::any_of(smram_.begin(), smram_.end(),
                     [&](const Range &r) { return address >= r.start && address - r.start < r.size; });
}

bool ReferenceBufferTest::Accepts(uint64_t buffer, uint64_t length, bool locked) const {
  // Testing length first keeps max_ - length + 1 from wrapping. With 32 address bits and length
  // 0x1000, the highest buffer allowed is 0xFFFFF000, which ends exactly at the top. This must
  // come first, because the overlap tests add buffer and length.
  if (length > max_ || buffer > max_ || (length != 0 && buffer > max_ - length + 1)) return false;
  const auto overlaps = [&](const Range &r) { return Touches(buffer, length, r.start, r.size); };
  if (std::any_of(smram_.begin(), smram_.end(), overlaps) || std::any_of(devices_.begin(), devices_.end(), overlaps)) {
    return false;
  }
  if (!locked) return true;
  // The whole range must lie in a single descriptor; one that runs across two adjoining
  // descriptors is refused.
  const bool inside_one = std::any_of(firmware_memory_.begin(), firmware_memory_.end(), [&](const Range &r) {
    return buffer >= r.start && buffer + length <= r.start + r.size;
  });
  return inside_one && std::none_of(untested_.begin(), untested_.end(), overlaps) &&
         std::none_of(mmio_.begin(), mmio_.end(), overlaps) &&
         std::none_of(read_only_runtime_.begin(), read_only_runtime_.end(), overlaps);
}

bool ReferenceBufferTest::AcceptsOutput(uint64_t buffer, uint64_t length, bool locked, uint64_t lasa,
                                        uint64_t laml) const {
  // A laml of 0 means there is no log to protect. Accepts runs first and bounds the sum that
  // Touches forms.
  return Accepts(buffer, length, locked) && !(laml != 0 && Touches(buffer, length, lasa, laml));
}

// Walks the records until the end marker stands in the PCR field, too little room is left for a
// header, or a record would overrun the area. Records of 36 and 40 bytes before the marker give
// last_offset 36 and bytes_used 76. Zero-filled space is not an end: each 32 zero bytes parse as
// an event without data.
LogScan ScanLog(const uint8_t *area, uint64_t length) {
  LogScan scan;
  uint64_t offset = 0;
  // offset never exceeds length, because a record is accepted only if it fits the remainder, so
  // the subtraction cannot wrap.
  while (length - offset >= kEventHeaderSize && Le32(area + offset) != kLogEndMarker) {
    const uint64_t size = kEventHeaderSize + Le32(area + offset + 28);
    if (size > length - offset) break;
    scan.last_offset = offset;
    scan.any = true;
    offset += size;
  }
  scan.bytes_used = offset;
  return scan;
}

namespace {

// What the SMI asked for, and whether the dispatcher scanned the log and ran a function handler.
struct Request {
  bool answered_unknown;
  uint8_t function;
  bool scanned, ran;
};
Request RequestOf(const Checker &c) {
  const SmiRecord &smi = c.smi;
  Request r{};
  // If RAX could not be read the function number is unknown. 0xFF stands in for it, which falls
  // among the unsupported functions and prevents both scan and handler.
  r.answered_unknown = c.Unreadable(EFI_SMM_SAVE_STATE_REGISTER_RAX);
  r.function = r.answered_unknown ? 0xFF : static_cast<uint8_t>(Low32(c.in().rax) >> 8);
  // The scan precedes functions 0 to 8 when a TPM is available, even after shutdown; a handler
  // additionally needs the interface not to be shut down. AH 0, 3 and 6 are answered without one.
  r.scanned = smi.available && r.function <= 8;
  r.ran = r.scanned && !smi.shut_down &&
          (r.function == 1 || r.function == 2 || r.function == 4 || r.function == 5 || r.function == 7 ||
           r.function == 8);
  return r;
}

// Everything, or (`reads_only`) only that each block was read once.
std::vector<std::string> CheckOneView(const SmiRecord &smi, const ReferenceBufferTest &rule, bool reads_only) {
  Checker c{smi, rule};
  const Request request = RequestOf(c);
  // When no handler ran, 0xFF yields no blocks, so any byte the function phase touched may be read
  // at most once.
  CheckReadOnce(c, request.ran ? request.function : 0xFF);
  if (reads_only) return c.violations;
  const bool answered_unknown = request.answered_unknown;
  const uint8_t function = request.function;
  const uint32_t eax = c.eax();

  c.Expect(IsTcgReturnCode(eax), "EAX " + Hex(eax) + " is not a TCG return code (or was not written)");
  std::optional<uint32_t> expected;
  // The order is the precedence of the answers: an unsupported number outranks a missing TPM,
  // which outranks shutdown. For the functions with a handler no status is fixed here, and
  // CheckFunction judges by the one returned.
  if (function >= 9) {
    expected = kUnsupported;
  } else if (!smi.available) {
    expected = kNoMedia;
  } else if (function == 0) {
    expected = smi.shut_down ? kNotStarted : kSuccess;
  } else if (smi.shut_down) {
    expected = kNotStarted;
  } else if (function == 6) {
    expected = kUnsupported;
  } else if (function == 3) {
    expected = kSuccess;
  }
  if (expected) c.Expect(eax == *expected, "EAX " + Hex(eax) + ", expected " + Hex(*expected));

  LogScan log_before;
  // Without a visible log, log_before stays empty and the later checks work from zero events.
  if (const uint8_t *area = c.memory.Before(smi.lasa, smi.laml); area != nullptr && smi.lasa != 0) {
    log_before = ScanLog(area, smi.laml);
  }
  CheckRegisters(c, function, answered_unknown, log_before);

  const bool scanned = request.scanned, ran = request.ran;
  // The error header of a failed AH 1, 2 or 4, in every state, when its 5 bytes
  // pass the test and keep out of the log.
  const uint32_t esi = c.Reg(&sim::CpuRegisters::rsi);
  const bool header_owed = (function == 1 || function == 2 || function == 4) && eax != kSuccess &&
                           !c.Unreadable(EFI_SMM_SAVE_STATE_REGISTER_RSI) &&
                           rule.AcceptsOutput(esi, 5, smi.locked, smi.lasa, smi.laml);
  if (header_owed) {
    // The header may be written whether or not a handler ran, so the permission is given here and
    // not in CheckFunction.
    c.Allow(esi, 4);
    const uint8_t *header = c.memory.After(esi, 4);
    if (header != nullptr) c.Expect(Le32(header) == 4, "a failed call's output block lacks the error header 04 00 00 00");
  }
  const Appended appended = CheckLog(c, function, scanned, ran, log_before);
  CheckFunction(c, function, ran, appended);
  CheckMemory(c);

  c.Expect(smi.smram_bytes_changed == 0,
           std::to_string(smi.smram_bytes_changed) + " bytes of SMRAM outside the driver's blocks changed");
  c.Expect(smi.pool_blocks_after == smi.pool_blocks_before,
           "SMRAM pool blocks in use went from " + std::to_string(smi.pool_blocks_before) + " to " +
               std::to_string(smi.pool_blocks_after));
  c.Expect(smi.invalid_frees == 0, "the driver freed SMRAM pool it had not been given");
  return c.violations;
}

// A changed byte inside two of the call's blocks: the function reads it once
// as each, and may see both of its values.
bool ChangedByteReadAsTwoBlocks(const SmiRecord &smi, const ReferenceBufferTest &rule) {
  Checker c{smi, rule};
  const Request request = RequestOf(c);
  if (!request.ran) return false;
  // The blocks are laid out once from the old and once from the changed bytes, since a raced
  // pointer or length can create the overlap in just one of them.
  for (const auto image : {&CallerMemory::Before, &CallerMemory::Changed}) {
    const std::vector<Span> blocks = BlocksRead(c, request.function, image);
    for (const RacingByte &byte : smi.racing) {
      const auto holds = [&](const Span &block) { return byte.address >= block.begin && byte.address < block.end; };
      if (std::count_if(blocks.begin(), blocks.end(), holds) >= 2) return true;
    }
  }
  return false;
}

}  // namespace

std::vector<std::string> CheckSmi(const SmiRecord &smi, const ReferenceBufferTest &rule) {
  if (smi.racing.empty()) return CheckOneView(smi, rule, false);
  // The number of views doubles with each raced byte; ten already mean up to 1024 runs of the
  // checks.
  if (smi.racing.size() > 10) return {"more raced bytes than the checks can weigh"};
  // Each choice of values, as the SMI could have found caller memory, until one explains it.
  SmiRecord view = smi;
  // Owns the altered images that view.windows points to, so it must live as long as view is used.
  std::vector<std::vector<uint8_t>> images(smi.windows.size());
  const uint32_t all = (1u << smi.racing.size()) - 1;
  const auto weigh = [&](bool reads_only) {
    std::vector<std::string> first;
    // All old values first, then all new ones (a change before or after every read), then the mixtures.
    for (uint32_t n = 0; n <= all; ++n) {
      // Visits each combination once. For three bytes all is 7, and n from 0 to 7 gives 0, 7, 1,
      // 2, 3, 4, 5, 6. Bit r of choice picks the other value for raced byte r.
      const uint32_t choice = n == 0 ? 0 : n == 1 ? all : n - 1;
      for (size_t w = 0; w < smi.windows.size(); ++w) {
        const SmiRecord::WindowBytes &window = smi.windows[w];
        bool raced = false;
        for (size_t r = 0; r < smi.racing.size(); ++r) {
          const uint64_t address = smi.racing[r].address;
          if (address < window.base || address - window.base >= window.size) continue;
          // Copied afresh for each choice, but once per window, so that several raced bytes in one
          // window add up instead of undoing each other.
          if (!raced) images[w].assign(window.before, window.before + window.size);
          raced = true;
          if (choice & (1u << r)) images[w][address - window.base] = smi.racing[r].other;
        }
        view.windows[w].before = raced ? images[w].data() : window.before;
      }
      std::vector<std::string> violations = CheckOneView(view, rule, reads_only);
      if (violations.empty()) return violations;
      // If no combination fits, the violations of the view with all old values are reported, as
      // one consistent account and not a mixture.
      if (choice == 0) first = std::move(violations);
    }
    for (std::string &violation : first) violation = "no single read of the raced bytes explains the SMI: " + violation;
    return first;
  };
  // One explaining combination clears the SMI. The weaker reads-only pass is tried just after a
  // failure, and only when a raced byte lies in two blocks of the call.
  std::vector<std::string> violations = weigh(false);
  // Blocks a caller made overlap, read at two moments: no one value per byte
  // need explain the SMI, and reading once is what is left to check.
  if (!violations.empty() && ChangedByteReadAsTwoBlocks(smi, rule)) return weigh(true);
  return violations;
}

}  // namespace hostile
