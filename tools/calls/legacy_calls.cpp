/*
 * Plays the legacy caller: lays out parameter blocks in the caller's memory, raises the call and
 * collects registers and output. Caller hands out its arena from the bottom up and gives nothing
 * back, so the calls that build blocks use up room over its lifetime. The function wrappers place
 * what a block points to first, then the block, then the output area, and all end in Call. TPM
 * commands travel inside PassThrough, and ReadLog finds the event log through StatusCheck.
 */
#include "tools/calls/legacy_calls.h"

#include "tools/common/format.h"

namespace tcgsim {

namespace {

constexpr uint64_t kAlignment = 16;
constexpr uint32_t kAlgorithmSha1 = 4;  // TPM_ALG_SHA
constexpr size_t kTpmHeaderSize = 10;

// Block fields are little-endian, while the TPM commands inside them need the big-endian PutBe32.
void Put16(std::vector<uint8_t> &b, uint32_t v) {
  b.push_back(static_cast<uint8_t>(v));
  b.push_back(static_cast<uint8_t>(v >> 8));
}
void PutBe32(std::vector<uint8_t> &b, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<uint8_t>(v >> s));
}
uint32_t Be32(const std::vector<uint8_t> &b, size_t at) {
  return static_cast<uint32_t>(b[at]) << 24 | static_cast<uint32_t>(b[at + 1]) << 16 |
         static_cast<uint32_t>(b[at + 2]) << 8 | b[at + 3];
}

std::vector<uint8_t> EventRecord(uint32_t pcr, uint32_t type, const Digest &digest,
                                 const std::vector<uint8_t> &data) {
  LogRecord record;
  record.pcr = pcr;
  record.event_type = type;
  record.digest = digest;
  record.data = data;
  return EncodeRecord(record);
}

}  // namespace

std::vector<uint8_t> TpmPcrReadCommand(uint32_t pcr) {
  // Tag, total size and ordinal, big-endian. The size counts the PCR index added below: 10 + 4 =
  // 14 (0x0E).
  std::vector<uint8_t> command = {0x00, 0xC1, 0x00, 0x00, 0x00, 0x0E, 0x00, 0x00, 0x00, 0x15};
  PutBe32(command, pcr);
  return command;
}

std::vector<uint8_t> TpmExtendCommand(uint32_t pcr, const Digest &digest) {
  // The size is 10 + 4 for the PCR index + 20 for the digest = 34 (0x22).
  std::vector<uint8_t> command = {0x00, 0xC1, 0x00, 0x00, 0x00, 0x22, 0x00, 0x00, 0x00, 0x14};
  PutBe32(command, pcr);
  command.insert(command.end(), digest.begin(), digest.end());
  return command;
}

// next_ is set from arena_, which works because arena_ is declared before it.
Caller::Caller(Board &board) : board_(board), arena_(board.caller_arena()), next_(arena_.base) {}

uint64_t Caller::room() const { return arena_.base + arena_.size - next_; }

// Gives the current position and moves next_ up to the next multiple of 16 in size: 28 bytes take
// 32. A size of 0 moves nothing, so the next block gets the same address.
uint64_t Caller::Reserve(uint64_t size, const std::string &what) {
  if (size > room())
    throw InputError(what + ": " + std::to_string(size) + " bytes do not fit in the caller's memory (" +
                     std::to_string(room()) + " bytes of " + arena_.kind + " left at " + Address(next_) + ")");
  const uint64_t at = next_;
  next_ += (size + kAlignment - 1) / kAlignment * kAlignment;
  // Rounding may pass the end when the last block just fits; without the clamp, room() would wrap
  // to a huge value.
  if (next_ > arena_.base + arena_.size) next_ = arena_.base + arena_.size;
  return at;
}

uint64_t Caller::Place(const std::vector<uint8_t> &bytes, const std::string &what) {
  const uint64_t at = Reserve(bytes.size(), what);
  if (!bytes.empty()) board_.caller().WriteBlock(at, bytes);
  return at;
}

// The one place where a call is raised. The output is read back whether or not the call succeeded,
// so error headers are kept too; a size of 0 skips the read.
CallResult Caller::Call(uint8_t ah, sim::LegacyRegisters in, uint64_t output_address, uint64_t output_size) {
  CallResult result;
  result.ah = ah;
  // Replaces AH and keeps the rest: 0x12345678 with AH 7 becomes 0x12340778.
  in.eax = (in.eax & 0xFFFF00FFu) | uint32_t{ah} << 8;
  result.before = in;
  result.after = board_.caller().Call(in);
  result.output_address = output_address;
  if (output_size != 0) result.output = board_.caller().ReadBlock(output_address, output_size);
  return result;
}

CallResult Caller::StatusCheck() {
  CallResult result = Call(0, {}, 0, 0);
  result.what = "StatusCheck";
  return result;
}

CallResult Caller::HashLogExtendEvent(uint32_t pcr, uint32_t event_type, const std::vector<uint8_t> &data,
                                      const std::vector<uint8_t> &event_data) {
  const uint64_t data_at = Place(data, "the data to measure");
  // A zero data length means the record carries its digest: for empty data
  // that is SHA-1 of nothing, which the driver then extends and logs.
  const std::vector<uint8_t> event = EventRecord(pcr, event_type, data.empty() ? Sha1(data) : Digest{}, event_data);
  const uint64_t event_at = Place(event, "the event record");
  std::vector<uint8_t> ipb;
  // Two 16-bit fields and six 32-bit ones: 4 + 24 = 28. Addresses go in as 32 bits, so the arena
  // must lie below 4 GiB.
  Put16(ipb, 28);
  Put16(ipb, 0);
  PutLe32(ipb, static_cast<uint32_t>(data_at));
  PutLe32(ipb, static_cast<uint32_t>(data.size()));
  PutLe32(ipb, pcr);
  PutLe32(ipb, 0);
  PutLe32(ipb, static_cast<uint32_t>(event_at));
  PutLe32(ipb, static_cast<uint32_t>(event.size()));
  const uint64_t ipb_at = Place(ipb, "the input block");
  const uint64_t opb_at = Reserve(28, "the output block");
  return Call(1, {0, 0, 0, 0, static_cast<uint32_t>(opb_at), static_cast<uint32_t>(ipb_at)}, opb_at, 28);
}

// Has no parameter block: length, PCR, informative value and data address go in ECX, EDX, ESI and
// EDI.
CallResult Caller::CompactHashLogExtendEvent(uint32_t pcr, const std::vector<uint8_t> &data, uint32_t informative) {
  const uint64_t data_at = Place(data, "the data to measure");
  return Call(7, {0, 0, static_cast<uint32_t>(data.size()), pcr, informative, static_cast<uint32_t>(data_at)}, 0, 0);
}

CallResult Caller::HashAll(const std::vector<uint8_t> &data) {
  const uint64_t data_at = Place(data, "the data to hash");
  std::vector<uint8_t> ipb;
  // 2 + 2 + three 32-bit fields = 16.
  Put16(ipb, 16);
  Put16(ipb, 0);
  PutLe32(ipb, static_cast<uint32_t>(data_at));
  PutLe32(ipb, static_cast<uint32_t>(data.size()));
  PutLe32(ipb, kAlgorithmSha1);
  const uint64_t ipb_at = Place(ipb, "the input block");
  const uint64_t digest_at = Reserve(20, "the digest buffer");
  return Call(5, {0, 0, 0, 0, static_cast<uint32_t>(digest_at), static_cast<uint32_t>(ipb_at)}, digest_at, 20);
}

CallResult Caller::HashLogEvent(uint32_t pcr, uint32_t event_type, const Digest &digest,
                                const std::vector<uint8_t> &event_data) {
  const std::vector<uint8_t> event = EventRecord(pcr, event_type, digest, event_data);
  const uint64_t event_at = Place(event, "the event record");
  std::vector<uint8_t> ipb;
  Put16(ipb, 28);
  Put16(ipb, 0);
  PutLe32(ipb, 0);  // no data: the event carries its digest
  PutLe32(ipb, 0);
  PutLe32(ipb, pcr);
  // HashLogExtendEvent puts 0 in this field; here it repeats the type that the event record holds.
  PutLe32(ipb, event_type);
  PutLe32(ipb, static_cast<uint32_t>(event_at));
  PutLe32(ipb, static_cast<uint32_t>(event.size()));
  const uint64_t ipb_at = Place(ipb, "the input block");
  const uint64_t opb_at = Reserve(8, "the output block");
  return Call(4, {0, 0, 0, 0, static_cast<uint32_t>(opb_at), static_cast<uint32_t>(ipb_at)}, opb_at, 8);
}

CallResult Caller::PassThrough(const std::vector<uint8_t> &command, uint16_t output_size) {
  std::vector<uint8_t> ipb;
  // Eight bytes of fields come before the command, so a 14-byte PCR read makes a block of 22.
  Put16(ipb, static_cast<uint32_t>(8 + command.size()));
  Put16(ipb, 0);
  Put16(ipb, output_size);
  Put16(ipb, 0);
  ipb.insert(ipb.end(), command.begin(), command.end());
  const uint64_t ipb_at = Place(ipb, "the input block");
  const uint64_t opb_at = Reserve(output_size, "the output block");
  return Call(2, {0, 0, 0, 0, static_cast<uint32_t>(opb_at), static_cast<uint32_t>(ipb_at)}, opb_at, output_size);
}

CallResult Caller::Extend(uint32_t pcr, const Digest &digest) {
  // 34 bytes hold the 4-byte block header, the 10-byte TPM header and a 20-byte digest. ok() on
  // the result looks at EAX only; the TPM's own code stays in the output.
  CallResult result = PassThrough(TpmExtendCommand(pcr, digest), 4 + 30);
  result.what = "TPM_Extend of PCR " + std::to_string(pcr);
  return result;
}

// Reports failure by nullopt and a text in *error, which must not be null; on success *error is
// left as it was. *call is filled before the checks, so a failed call can be reported too.
std::optional<Digest> Caller::ReadPcr(uint32_t pcr, std::string *error, CallResult *call) {
  CallResult result = PassThrough(TpmPcrReadCommand(pcr), 4 + 30);
  result.what = "TPM_PCRRead of PCR " + std::to_string(pcr);
  if (call != nullptr) *call = result;
  if (!result.ok()) {
    *error = "PassThroughToTPM failed: " + Hex32(result.after.eax);
    return std::nullopt;
  }
  const std::vector<uint8_t> &out = result.output;
  // The checks follow the layout: the length must cover the TPM header before the code at offset
  // 10 is read, and the code is tested before the full length, because an error response ends
  // after its header and would otherwise be reported as lacking a value.
  const uint32_t length = out[0] | uint32_t{out[1]} << 8;
  if (length < 4 + kTpmHeaderSize) {
    *error = "the response is too short";
    return std::nullopt;
  }
  if (const uint32_t code = Be32(out, 4 + 6); code != 0) {
    *error = "the TPM answered " + Hex32(code);
    return std::nullopt;
  }
  if (length < 4 + 30) {
    *error = "the response carries no PCR value";
    return std::nullopt;
  }
  Digest value{};
  // The value starts after both headers, at 4 + 10 = 14, and ends at 34.
  std::copy(out.begin() + 14, out.begin() + 34, value.begin());
  return value;
}

std::vector<uint8_t> Caller::ReadLog(uint64_t *lasa) {
  const CallResult status = StatusCheck();
  if (lasa != nullptr) *lasa = status.after.esi;
  const uint64_t start = status.after.esi;
  const uint64_t last = status.after.edi;
  // EDI is 0 when there is no last event, which the second test catches. *lasa is set by then, so
  // the caller gets the address even without a log.
  if (start == 0 || last < start) return {};
  sim::Machine &machine = board_.machine();
  if (!machine.memory.IsMapped(last, kRecordHeaderSize)) return {};
  // EDI points at the start of the last record, so its header and data must be added. The data
  // size follows PCR index (4), type (4) and digest (20), at offset 28; the header is checked as
  // mapped before that read.
  const uint64_t end = last + kRecordHeaderSize + Le32(machine.memory.Bytes(last + 28, 4), 0);
  if (!machine.memory.IsMapped(start, end - start)) return {};
  return machine.memory.Bytes(start, end - start);
}

}  // namespace tcgsim
