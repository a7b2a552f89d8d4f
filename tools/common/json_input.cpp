#include "tools/common/json_input.h"

#include "tools/common/format.h"
#include "tools/log/log_decoder.h"

namespace tcgsim {

json ReadJsonFile(const std::string &path) {
  const std::vector<uint8_t> bytes = ReadFile(path, 4 << 20);
  try {
    return json::parse(bytes.begin(), bytes.end());
  } catch (const json::parse_error &e) {
    throw InputError(path + ": not valid JSON (at byte " + std::to_string(e.byte) + ")");
  } catch (const json::out_of_range &) {
    // The parser's own error for a number no double holds, such as 1e400.
    throw InputError(path + ": not valid JSON (a number beyond the range of any value)");
  }
}

uint64_t Number(const json &value, const Where &where, const std::string &key, uint64_t max, uint64_t min) {
  if (value.is_number_unsigned()) {
    const uint64_t number = value.get<uint64_t>();
    if (number > max || number < min) where.Fail(key, std::to_string(number) + " is " + RangeText(min, max));
    return value.get<uint64_t>();
  }
  if (value.is_string()) {
    try {
      return ParseNumber(value.get<std::string>(), "", max, min);
    } catch (const InputError &e) {
      where.Fail(key, e.what());
    }
  }
  where.Fail(key, "must be a number (or a string such as \"0x12000000\")");
}

bool Flag(const json &value, const Where &where, const std::string &key) {
  if (!value.is_boolean()) where.Fail(key, "must be true or false");
  return value.get<bool>();
}

std::string String(const json &value, const Where &where, const std::string &key) {
  if (!value.is_string()) where.Fail(key, "must be a string");
  return value.get<std::string>();
}

const json &Object(const json &value, const Where &where, const std::string &key) {
  if (!value.is_object()) where.Fail(key, "must be an object");
  return value;
}

const json &Array(const json &value, const Where &where, const std::string &key) {
  if (!value.is_array()) where.Fail(key, "must be a list");
  return value;
}

// Keys an object may hold; anything else is a typing mistake worth a clear error.
void OnlyKeys(const json &object, const Where &where, const std::string &key, std::initializer_list<const char *> keys) {
  for (const auto &[name, _] : object.items()) {
    bool known = false;
    for (const char *k : keys) known = known || name == k;
    if (!known) where.Fail(key.empty() ? name : key + "." + name, "is not a key of this format");
  }
}

// Bytes given as {"hex": ...}, {"text": ...} or {"fill": N, "length": N} inside an object.
std::vector<uint8_t> BytesOf(const json &object, const Where &where, const std::string &key) {
  if (object.contains("hex")) {
    try {
      return ParseHex(String(object["hex"], where, key + ".hex"), "hex");
    } catch (const InputError &e) {
      where.Fail(key + ".hex", e.what());
    }
  }
  if (object.contains("text")) {
    const std::string text = String(object["text"], where, key + ".text");
    return std::vector<uint8_t>(text.begin(), text.end());
  }
  if (object.contains("fill")) {
    if (!object.contains("length")) where.Fail(key + ".length", "is needed with \"fill\"");
    const uint64_t length = Number(object["length"], where, key + ".length", kMaxBlock);
    return std::vector<uint8_t>(length, static_cast<uint8_t>(Number(object["fill"], where, key + ".fill", 0xFF)));
  }
  where.Fail(key, "needs \"hex\", \"text\" or \"fill\" with \"length\"");
}

Digest DigestOf(const json &value, const Where &where, const std::string &key) {
  std::vector<uint8_t> bytes;
  try {
    bytes = ParseHex(String(value, where, key), "digest");
  } catch (const InputError &e) {
    where.Fail(key, e.what());
  }
  if (bytes.size() != 20) where.Fail(key, "a SHA-1 digest is 20 bytes");
  Digest digest{};
  std::copy(bytes.begin(), bytes.end(), digest.begin());
  return digest;
}

namespace {

const std::pair<const char *, uint32_t> kMemoryTypes[] = {
      {"reserved", 0},      {"loader-code", 1},  {"loader-data", 2},  {"boot-code", 3},
      {"boot-data", 4},     {"runtime-code", 5}, {"runtime-data", 6}, {"conventional", 7},
      {"unusable", 8},      {"acpi-reclaim", 9}, {"acpi-nvs", 10},    {"mmio", 11},
      {"mmio-port", 12},    {"pal-code", 13},    {"persistent", 14},
};

const std::pair<const char *, EFI_SMM_SAVE_STATE_REGISTER> kRegisters[] = {
    {"rax", EFI_SMM_SAVE_STATE_REGISTER_RAX}, {"rbx", EFI_SMM_SAVE_STATE_REGISTER_RBX},
    {"rcx", EFI_SMM_SAVE_STATE_REGISTER_RCX}, {"rdx", EFI_SMM_SAVE_STATE_REGISTER_RDX},
    {"rsi", EFI_SMM_SAVE_STATE_REGISTER_RSI}, {"rdi", EFI_SMM_SAVE_STATE_REGISTER_RDI},
};

const char *const kStatusNames[] = {
    "EFI_SUCCESS",          "EFI_LOAD_ERROR",       "EFI_INVALID_PARAMETER", "EFI_UNSUPPORTED",
    "EFI_BAD_BUFFER_SIZE",  "EFI_BUFFER_TOO_SMALL", "EFI_NOT_READY",         "EFI_DEVICE_ERROR",
    "EFI_WRITE_PROTECTED",  "EFI_OUT_OF_RESOURCES", "EFI_VOLUME_CORRUPTED",  "EFI_VOLUME_FULL",
    "EFI_NO_MEDIA",         "EFI_MEDIA_CHANGED",    "EFI_NOT_FOUND",         "EFI_ACCESS_DENIED",
    "EFI_NO_RESPONSE",      "EFI_NO_MAPPING",       "EFI_TIMEOUT",           "EFI_NOT_STARTED",
    "EFI_ALREADY_STARTED",  "EFI_ABORTED",          "EFI_ICMP_ERROR",        "EFI_TFTP_ERROR",
    "EFI_PROTOCOL_ERROR",   "EFI_INCOMPATIBLE_VERSION", "EFI_SECURITY_VIOLATION", "EFI_CRC_ERROR",
};
constexpr EFI_STATUS kErrorBit = EFI_STATUS{1} << 63;

}  // namespace

std::string MemoryTypeName(uint32_t type) {
  for (const auto &[name, value] : kMemoryTypes)
    if (value == type) return name;
  return std::to_string(type);
}

std::string RegisterName(EFI_SMM_SAVE_STATE_REGISTER reg) {
  for (const auto &[name, value] : kRegisters)
    if (value == reg) return name;
  return std::to_string(static_cast<int>(reg));
}

std::string StatusName(EFI_STATUS status) {
  for (size_t i = 0; i < std::size(kStatusNames); ++i)
    if (status == (i == 0 ? 0 : kErrorBit | i)) return kStatusNames[i];
  return Address(status);
}

uint32_t MemoryType(const json &value, const Where &where, const std::string &key) {
  if (value.is_string()) {
    for (const auto &[name, type] : kMemoryTypes)
      if (value.get<std::string>() == name) return type;
  }
  return static_cast<uint32_t>(Number(value, where, key, 0xFFFFFFFF));
}

uint32_t EventType(const json &value, const Where &where, const std::string &key) {
  if (value.is_string()) {
    if (auto named = EventTypeFromName(value.get<std::string>())) return *named;
  }
  return static_cast<uint32_t>(Number(value, where, key, 0xFFFFFFFF));
}

EFI_SMM_SAVE_STATE_REGISTER SaveStateRegister(const json &value, const Where &where, const std::string &key) {
  const std::string name = String(value, where, key);
  for (const auto &[n, reg] : kRegisters)
    if (name == n) return reg;
  where.Fail(key, "must be one of rax, rbx, rcx, rdx, rsi, rdi");
}

// An EFI status by name ("EFI_WRITE_PROTECTED") or number.
EFI_STATUS Status(const json &value, const Where &where, const std::string &key) {
  if (value.is_string()) {
    for (size_t i = 0; i < std::size(kStatusNames); ++i)
      if (value.get<std::string>() == kStatusNames[i]) return i == 0 ? 0 : kErrorBit | i;
  }
  return static_cast<EFI_STATUS>(Number(value, where, key));
}

}  // namespace tcgsim
