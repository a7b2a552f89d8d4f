/*
 * Turns the raw registers, return codes and output blocks of the legacy TCG calls into text and
 * JSON. DecodeReturnCode is the base of both the text and the JSON form of a return code, while a
 * TPM response inside an output block has its own code looked up in a second table. Nothing here
 * keeps state. An unknown code or function number gets a fallback text, but an unknown register
 * name throws. The byte readers do no bounds checks, so the decoders test the size of a block
 * before they read from it.
 */
#include "tools/calls/decode.h"

#include <cstdio>

#include "tools/common/format.h"

namespace tcgsim {

namespace {

constexpr uint32_t kTcpaSignature = 0x41504354;  // "TCPA" in memory order

// Indexed by AH, so the order of the entries is the function number: entry 5 is HashAll.
const char *const kFunctionNames[] = {
    "StatusCheck",    "HashLogExtendEvent", "PassThroughToTPM", "ShutdownPreBootInterface",
    "HashLogEvent",   "HashAll",            "TSS",              "CompactHashLogExtendEvent",
    "MemoryOverwriteRequest",
};

struct ReturnCodeEntry {
  uint32_t eax;
  const char *meaning;
};

// Each EAX value the interface gives, and the firmware status behind it.
constexpr ReturnCodeEntry kReturnCodes[] = {
    {0x00000000, "success"},
    {0x00000001, "load error (EFI_LOAD_ERROR)"},
    {0x00000002, "no room: the event log is full or SMRAM pool ran out (EFI_OUT_OF_RESOURCES)"},
    {0x00000003, "function not supported (EFI_UNSUPPORTED)"},
    {0x00190001, "a caller range or block field was refused (EFI_INVALID_PARAMETER)"},
    {0x00170001, "a TPM command or response longer than 1024 bytes (EFI_BUFFER_TOO_SMALL)"},
    {0x00040001, "TPM deactivated, extend refused or a malformed TPM response (EFI_DEVICE_ERROR)"},
    {0x00230001, "the TCG service is not available (EFI_NO_MEDIA)"},
    {0x00130001, "the TPM did not answer in time (EFI_TIMEOUT)"},
    {0x00210001, "the interface is shut down (EFI_NOT_STARTED)"},
    {0x000A0001, "access denied (EFI_ACCESS_DENIED)"},
    {0x00030001, "no response (EFI_NO_RESPONSE)"},
    {0x00150001, "aborted (EFI_ABORTED)"},
    {0x00010001, "other firmware error (EFI_WRITE_PROTECTED, EFI_NOT_FOUND, ...)"},
};

struct TpmCodeEntry {
  uint32_t code;
  const char *name;
};

// The codes have gaps, so TpmReturnCodeName searches by value; a code without an entry is shown as
// a number.
constexpr TpmCodeEntry kTpmCodes[] = {
    {0x00, "TPM_SUCCESS"},      {0x01, "TPM_AUTHFAIL"},     {0x02, "TPM_BADINDEX"},
    {0x03, "TPM_BAD_PARAMETER"}, {0x06, "TPM_DEACTIVATED"}, {0x07, "TPM_DISABLED"},
    {0x08, "TPM_DISABLED_CMD"}, {0x09, "TPM_FAIL"},         {0x0A, "TPM_BAD_ORDINAL"},
    {0x19, "TPM_BAD_PARAM_SIZE"}, {0x1E, "TPM_BADTAG"},     {0x26, "TPM_INVALID_POSTINIT"},
    {0x3D, "TPM_BAD_LOCALITY"},
};

// Reads 1 to 4 little-endian bytes, starting from the highest: the bytes 1C 00 give 0x00 << 8 |
// 0x1C = 28. The caller must make sure that at + size lies within b.
uint32_t Le(const std::vector<uint8_t> &b, size_t at, int size) {
  uint32_t value = 0;
  for (int i = size - 1; i >= 0; --i) value = value << 8 | b[at + static_cast<size_t>(i)];
  return value;
}

// TPM structures are big-endian, unlike the blocks that carry them, hence the second reader. It
// needs four bytes from at onwards.
uint32_t Be32(const std::vector<uint8_t> &b, size_t at) {
  return static_cast<uint32_t>(b[at]) << 24 | static_cast<uint32_t>(b[at + 1]) << 16 |
         static_cast<uint32_t>(b[at + 2]) << 8 | b[at + 3];
}

// Clamps to the end of b, so a block that claims more than was read yields what is there: 30 bytes
// asked for at offset 4 of a 20-byte buffer give 16.
std::vector<uint8_t> Slice(const std::vector<uint8_t> &b, size_t at, size_t length) {
  if (at >= b.size()) return {};
  return std::vector<uint8_t>(b.begin() + static_cast<long>(at),
                              b.begin() + static_cast<long>(std::min(b.size(), at + length)));
}

// Takes the lowest byte first, as the value lies in memory, and shows unprintable bytes as dots:
// 0x00504354 gives "TCP.".
std::string Signature(uint32_t value) {
  std::string text;
  for (int i = 0; i < 4; ++i) {
    const char c = static_cast<char>(value >> (8 * i));
    text += c >= 0x20 && c < 0x7F ? c : '.';
  }
  return "\"" + text + "\"";
}

// A TPM response as the caller got it.
nlohmann::json DecodeTpmResponse(const std::vector<uint8_t> &response) {
  nlohmann::json out;
  out["bytes"] = Hex(response);
  // The header takes 10 bytes: tag (2), size (4) and return code (4). Anything shorter is given as
  // raw bytes alone.
  if (response.size() < 10) return out;
  out["tag"] = Hex32(uint32_t{response[0]} << 8 | response[1]);
  out["param_size"] = Be32(response, 2);
  const uint32_t code = Be32(response, 6);
  out["tpm_return_code"] = {{"value", Hex32(code)}, {"name", TpmReturnCodeName(code)}};
  out["parameters"] = Hex(Slice(response, 10, response.size() - 10));
  return out;
}

}  // namespace

std::string FunctionName(uint8_t ah) {
  if (ah < std::size(kFunctionNames)) return kFunctionNames[ah];
  return "function " + std::to_string(ah) + " (none)";
}

// The low half of EAX picks the name, and for a TPM error the high half is added to it; the
// meaning needs the whole value to match. So 0x00050001 is named "TCG_PC_TPMERROR (0x05)" but
// keeps the fallback meaning, as the table has no such entry.
ReturnCode DecodeReturnCode(uint32_t eax) {
  static const char *const kPcNames[] = {"TCG_PC_OK", "TCG_PC_TPMERROR", "TCG_PC_LOGOVERFLOW", "TCG_PC_UNSUPPORTED"};
  const uint32_t low = eax & 0xFFFF;
  ReturnCode code;
  code.name = low < 4 ? kPcNames[low] : "unknown";
  if (low == 1) {
    char detail[16];
    std::snprintf(detail, sizeof(detail), " (0x%02X)", eax >> 16);
    code.name += detail;
  }
  code.meaning = "not a return code of this interface";
  for (const ReturnCodeEntry &entry : kReturnCodes) {
    if (entry.eax == eax) code.meaning = entry.meaning;
  }
  return code;
}

std::vector<uint32_t> ReturnCodeValues() {
  std::vector<uint32_t> values;
  for (const ReturnCodeEntry &entry : kReturnCodes) values.push_back(entry.eax);
  return values;
}

std::string DescribeReturnCode(uint32_t eax) {
  const ReturnCode code = DecodeReturnCode(eax);
  return Hex32(eax) + " " + code.name + ": " + code.meaning;
}

std::string TpmReturnCodeName(uint32_t code) {
  for (const TpmCodeEntry &entry : kTpmCodes) {
    if (entry.code == code) return entry.name;
  }
  return "TPM error " + Hex32(code);
}

uint32_t RegisterValue(const sim::LegacyRegisters &regs, const std::string &name) {
  if (name == "eax") return regs.eax;
  if (name == "ebx") return regs.ebx;
  if (name == "ecx") return regs.ecx;
  if (name == "edx") return regs.edx;
  if (name == "esi") return regs.esi;
  if (name == "edi") return regs.edi;
  throw InputError("\"" + name + "\" is not a register (eax, ebx, ecx, edx, esi or edi)");
}

// The function number comes in as ah because EAX holds the return code once the call is done. The
// indexes given to set follow the order of the list below, 0 for EAX up to 5 for EDI, and a
// register left unset keeps an empty meaning.
std::vector<RegisterLabel> RegisterLabels(uint8_t ah, bool after, const sim::LegacyRegisters &regs) {
  std::vector<RegisterLabel> labels = {{"EAX", ""}, {"EBX", ""}, {"ECX", ""}, {"EDX", ""}, {"ESI", ""}, {"EDI", ""}};
  auto set = [&](int i, std::string meaning) { labels[static_cast<size_t>(i)].meaning = std::move(meaning); };
  if (after) {
    set(0, DescribeReturnCode(regs.eax));
  } else {
    char text[64];
    std::snprintf(text, sizeof(text), "AH = %u: %s", (regs.eax >> 8) & 0xFF, FunctionName(ah).c_str());
    set(0, text);
  }
  switch (ah) {
    case 0:
      if (after) {
        set(1, regs.ebx == kTcpaSignature ? "signature \"TCPA\"" : "signature " + Signature(regs.ebx));
        set(2, "TCG version " + std::to_string((regs.ecx >> 8) & 0xFF) + "." + std::to_string(regs.ecx & 0xFF) +
                   " (CH major, CL minor)");
        set(3, "feature flags");
        set(4, "event log start (LASA)" + std::string(regs.esi == 0 ? ": no log" : ""));
        set(5, regs.edi == 0 ? "last event: none (empty log, or TPM deactivated)" : "address of the last event");
      }
      break;
    case 1:
    case 2:
    case 4:
      set(5, "input parameter block");
      set(4, "output parameter block");
      break;
    case 5:
      set(5, "input parameter block");
      set(4, "20-byte digest buffer");
      break;
    case 7:
      set(5, "data to measure");
      set(2, "data length");
      set(4, "informative value, logged as the event data");
      set(3, after ? (regs.edx == 1 ? "1: measured" : "PCR index (unchanged: not measured)") : "PCR index");
      break;
    case 8:
      set(5, "input parameter block (MorControlValue at +4)");
      break;
    default:
      break;
  }
  return labels;
}

nlohmann::json DecodeOutput(uint8_t ah, const sim::LegacyRegisters &after, const std::vector<uint8_t> &output) {
  nlohmann::json out = nlohmann::json::object();
  if (ah == 5) {
    // The digest buffer has no header or length field, so EAX alone tells whether a digest was
    // returned.
    if (after.eax == 0) out["digest"] = Hex(Slice(output, 0, 20));
    return out;
  }
  if (ah != 1 && ah != 2 && ah != 4) return out;
  if (output.size() < 4) return out;
  const uint32_t length = Le(output, 0, 2);
  out["opb_length"] = length;
  out["reserved"] = Hex32(Le(output, 2, 2));
  if (length == 4 && after.eax != 0) {
    out["note"] = "error header: nothing else was returned";
    return out;
  }
  if (ah == 2) {
    // The length counts its own 4-byte header, so 34 means a response of 30 bytes. The test keeps
    // a length below 4 from wrapping round to a huge one.
    out["tpm_response"] = DecodeTpmResponse(Slice(output, 4, length > 4 ? length - 4 : 0));
    return out;
  }
  if (output.size() >= 8) out["event_number"] = Le(output, 4, 4);
  // AH 4 returns the event number only; AH 1 adds the hash after it, which takes 8 + 20 = 28
  // bytes.
  if (ah == 1 && output.size() >= 28) out["hash_value"] = Hex(Slice(output, 8, 20));
  return out;
}

nlohmann::json ReturnCodeJson(uint32_t eax) {
  const ReturnCode code = DecodeReturnCode(eax);
  return {{"value", Hex32(eax)}, {"name", code.name}, {"meaning", code.meaning}};
}

nlohmann::json RegistersJson(const sim::LegacyRegisters &regs) {
  return {{"eax", Hex32(regs.eax)}, {"ebx", Hex32(regs.ebx)}, {"ecx", Hex32(regs.ecx)},
          {"edx", Hex32(regs.edx)}, {"esi", Hex32(regs.esi)}, {"edi", Hex32(regs.edi)}};
}

}  // namespace tcgsim
