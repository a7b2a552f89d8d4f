// Reading the program's JSON inputs (boards, scenarios): values checked as
// they are read, every error naming the file and the key it is about.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "firmware/pi_smm.h"
#include "tools/common/format.h"
#include "tools/log/log_decoder.h"

namespace tcgsim {

using nlohmann::json;

// The largest block a file may give.
inline constexpr uint64_t kMaxBlock = 16 << 20;

// Where in the file a value sits, for errors: "board.memory[2].base".
struct Where {
  std::string file;
  std::string step;  // "" for the board
  [[noreturn]] void Fail(const std::string &key, const std::string &why) const {
    throw InputError(file + ": " + (step.empty() ? "" : step + ": ") + "\"" + key + "\": " + why);
  }
};

// A whole file as JSON; InputError when it is not.
json ReadJsonFile(const std::string &path);

// A number from MIN to MAX; out of range, "X is out of range (MIN to MAX)", as on the command line.
uint64_t Number(const json &value, const Where &where, const std::string &key, uint64_t max = UINT64_MAX,
                uint64_t min = 0);
bool Flag(const json &value, const Where &where, const std::string &key);
std::string String(const json &value, const Where &where, const std::string &key);
const json &Object(const json &value, const Where &where, const std::string &key);
const json &Array(const json &value, const Where &where, const std::string &key);
// Keys an object may hold; anything else is a typing mistake worth a clear error.
void OnlyKeys(const json &object, const Where &where, const std::string &key, std::initializer_list<const char *> keys);
// Bytes given as {"hex": ...}, {"text": ...} or {"fill": N, "length": N} inside an object.
std::vector<uint8_t> BytesOf(const json &object, const Where &where, const std::string &key);
Digest DigestOf(const json &value, const Where &where, const std::string &key);
// A UEFI memory type by name ("reserved", "runtime-data") or number.
uint32_t MemoryType(const json &value, const Where &where, const std::string &key);
std::string MemoryTypeName(uint32_t type);
// An event type by name ("EV_IPL") or number.
uint32_t EventType(const json &value, const Where &where, const std::string &key);
EFI_SMM_SAVE_STATE_REGISTER SaveStateRegister(const json &value, const Where &where, const std::string &key);
std::string RegisterName(EFI_SMM_SAVE_STATE_REGISTER reg);
// An EFI status by name ("EFI_WRITE_PROTECTED") or number.
EFI_STATUS Status(const json &value, const Where &where, const std::string &key);
std::string StatusName(EFI_STATUS status);

}  // namespace tcgsim
