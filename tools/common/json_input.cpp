#include "tools/common/json_input.h"

#include <set>

#include "tools/common/format.h"
#include "tools/log/log_decoder.h"

namespace tcgsim {

namespace {

// Where the parser is, for naming a key given twice: "memory[1].base".
class KeyPath {
 public:
  void Open(bool object) {
    Frame frame;
    frame.object = object;
    if (!frames_.empty())
      frame.name = frames_.back().object ? frames_.back().key : "[" + std::to_string(frames_.back().index) + "]";
    frames_.push_back(std::move(frame));
  }
  void Close() {
    frames_.pop_back();
    Done();
  }
  // A value ended: in a list, the next one is the next element.
  void Done() {
    if (!frames_.empty() && !frames_.back().object) ++frames_.back().index;
  }
  // False when the object holds the key already.
  bool Key(const std::string &key) {
    frames_.back().key = key;
    return frames_.back().keys.insert(key).second;
  }
  std::string Text() const {
    std::string text;
    for (size_t i = 1; i < frames_.size(); ++i)
      text += (frames_[i].name[0] == '[' || text.empty() ? "" : ".") + frames_[i].name;
    return text + (text.empty() ? "" : ".") + frames_.back().key;
  }

 private:
  struct Frame {
    bool object = true;
    std::string name;  // its key in the object above, or "[i]" in a list
    std::set<std::string> keys;
    std::string key;  // the key being read
    size_t index = 0;
  };
  std::vector<Frame> frames_;
};

}  // namespace

json ReadJsonFile(const std::string &path) {
  const std::vector<uint8_t> bytes = ReadFile(path, 4 << 20);
  // A key given twice would otherwise keep one of its values silently.
  KeyPath where;
  const json::parser_callback_t no_duplicates = [&](int, json::parse_event_t event, json &parsed) {
    switch (event) {
      case json::parse_event_t::object_start: where.Open(true); break;
      case json::parse_event_t::array_start: where.Open(false); break;
      case json::parse_event_t::object_end:
      case json::parse_event_t::array_end: where.Close(); break;
      case json::parse_event_t::value: where.Done(); break;
      case json::parse_event_t::key:
        if (!where.Key(parsed.get<std::string>())) throw InputError(path + ": \"" + where.Text() + "\" is given twice");
        break;
    }
    return true;
  };
  try {
    return json::parse(bytes.begin(), bytes.end(), no_duplicates);
  } catch (const json::parse_error &e) {
    throw InputError(path + ": not valid JSON (at byte " + std::to_string(e.byte) + ")");
  } catch (const json::out_of_range &) {
    // The parser's own error for a number no double holds, such as 1e400.
    throw InputError(path + ": not valid JSON (a number beyond the range of any value)");
  }
}

uint64_t Number(const json &value, const Where &where, const std::string &key, uint64_t max, uint64_t min) {
  // A JSON number is taken as it stands: a whole number in range.
  if (value.is_number_integer()) {
    if (value.is_number_unsigned() || value.get<int64_t>() >= 0) {
      const uint64_t number = value.get<uint64_t>();
      if (number > max || number < min) where.Fail(key, std::to_string(number) + " is " + RangeText(min, max));
      return number;
    }
    where.Fail(key, value.dump() + " is " + RangeText(min, max));
  }
  if (value.is_number_float()) {
    // Digits beyond 64 bits reach here as a float too.
    if (value.get<double>() >= 18446744073709551616.0) where.Fail(key, value.dump() + " is " + RangeText(min, max));
    where.Fail(key, value.dump() + " is not a whole number in digits (no fraction, no exponent)");
  }
  if (value.is_string()) {
    try {
      return ParseNumber(value.get<std::string>(), "", max, min);
    } catch (const InputError &e) {
      where.Fail(key, e.what());
    }
  }
  where.Fail(key, "must be a number: a JSON number, or a string of decimal or 0x-prefixed hex such as \"0x12000000\"");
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

namespace {

// A name that is no number and none of the names: the message lists the names.
bool NamedNot(const json &value) {
  if (!value.is_string()) return false;
  const std::string text = value.get<std::string>();
  return text.empty() || text[0] < '0' || text[0] > '9';
}

}  // namespace

uint32_t MemoryType(const json &value, const Where &where, const std::string &key) {
  if (value.is_string()) {
    for (const auto &[name, type] : kMemoryTypes)
      if (value.get<std::string>() == name) return type;
  }
  if (NamedNot(value)) {
    std::string names;
    for (const auto &[name, type] : kMemoryTypes) names += std::string(names.empty() ? "" : ", ") + name;
    where.Fail(key, value.dump() + " is not a memory type: give a number or one of " + names);
  }
  return static_cast<uint32_t>(Number(value, where, key, 0xFFFFFFFF));
}

uint32_t EventType(const json &value, const Where &where, const std::string &key) {
  if (value.is_string()) {
    if (auto named = EventTypeFromName(value.get<std::string>())) return *named;
  }
  if (NamedNot(value)) where.Fail(key, value.dump() + " is not an event type: give a number or one of " + EventTypeNames());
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
  if (NamedNot(value)) {
    std::string names;
    for (const char *name : kStatusNames) names += std::string(names.empty() ? "" : ", ") + name;
    where.Fail(key, value.dump() + " is not an EFI status: give a number or one of " + names);
  }
  return static_cast<EFI_STATUS>(Number(value, where, key));
}

}  // namespace tcgsim
