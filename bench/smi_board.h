// The board the benchmarks measure on: booted the whole way through the
// driver's ModuleEntry (sim/boot.h), with the access trace off and an SMRAM
// pool that changes no page protection, and a legacy
// caller whose blocks live where a pre-OS caller keeps them after the lock.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sim/board_layout.h"
#include "sim/boot.h"
#include "sim/firmware/board_maps.h"
#include "sim/legacy_caller.h"
#include "sim/machine.h"
#include "sim/smm_core.h"

namespace bench {

// Platform vendors test SMI handlers against this much time in SMM.
inline constexpr double kSmmBudgetMicroseconds = 150;

// Caller memory that every check accepts after the lock: the parameter blocks
// in the tested half of firmware-reserved memory behind the log area, the
// data in the reserved memory set aside for pre-OS callers.
inline constexpr uint64_t kInputBlock = sim::layout::kTcgLogAreaBase + sim::layout::kTcgLogAreaSize;
inline constexpr uint64_t kOutputBlock = kInputBlock + 0x100;
inline constexpr uint64_t kEventRecord = kInputBlock + 0x200;
inline constexpr uint64_t kDigestOut = kInputBlock + 0x300;
inline constexpr uint64_t kData = sim::layout::kCallerReservedBase;
inline constexpr uint64_t kDataSize = sim::layout::kCallerReservedSize;
// Refused in every state.
inline constexpr uint64_t kInSmram = sim::layout::kSmramBase + 0x1000;

inline constexpr uint8_t kStatusCheck = 0x00;
inline constexpr uint8_t kHashLogExtendEvent = 0x01;
inline constexpr uint8_t kPassThroughToTpm = 0x02;
inline constexpr uint8_t kShutdownPreBootInterface = 0x03;
inline constexpr uint8_t kHashLogEvent = 0x04;
inline constexpr uint8_t kHashAll = 0x05;
inline constexpr uint8_t kTss = 0x06;
inline constexpr uint8_t kCompactHashLogExtendEvent = 0x07;
inline constexpr uint8_t kMemoryOverwriteRequest = 0x08;

// TCG return codes in EAX.
inline constexpr uint32_t kTcgOk = 0x00000000;
inline constexpr uint32_t kTcgUnsupported = 0x00000003;
inline constexpr uint32_t kTcgLogOverflow = 0x00000002;
inline constexpr uint32_t kTcgInvalidParameter = 0x00190001;
inline constexpr uint32_t kTcgDeviceError = 0x00040001;
inline constexpr uint32_t kTcgNoMedia = 0x00230001;
inline constexpr uint32_t kTcgNotStarted = 0x00210001;

inline constexpr uint32_t kMeasuredPcr = 16;  // resettable, free for measurements that are only timed

// The board's own memory map.
inline const int64_t kBoardDescriptors = static_cast<int64_t>(sim::BoardMemoryMap().size());

// The HashAll of 16 bytes, by lock and the maps' lengths (smi_bench.cpp).
inline std::string HashAll16Run(int locked, int64_t descriptors, int64_t attribute_entries = 0) {
  return "BM_HashAll16/locked:" + std::to_string(locked) + "/descriptors:" + std::to_string(descriptors) +
         "/attributes:" + std::to_string(attribute_entries);
}

struct BoardSetup {
  // End-of-DXE and ReadyToLock signalled, as a legacy caller finds the board.
  bool locked = true;
  // Descriptors of the firmware memory map; 0: the board's own. Past what the
  // board's runtime data can be split into, one-page reserved descriptors
  // above 4 GiB make up the count.
  size_t memory_map_descriptors = 0;
  // Entries of the memory attributes table; 0: the board's own. More are
  // one-page read-only runtime-data entries above 8 GiB.
  size_t attribute_entries = 0;
  // 32-byte events in the log before the first SMI (the TCG driver logs none of its own).
  unsigned log_events = 0;
  // The boot-time TCG driver present.
  bool tcg = true;
  // ShutdownPreBootInterface called right after the boot.
  bool shut_down = false;
  // The driver's capability record saying the TPM is deactivated.
  bool deactivated = false;
  // Makes the engine behind the TIS in place of libtpms (which the boot-time TCG driver then does not bring up).
  std::unique_ptr<sim::TpmEngine> (*engine)() = nullptr;
};

class SmiBoard {
 public:
  explicit SmiBoard(const BoardSetup &setup = {});

  sim::LegacyRegisters Call(uint8_t function, sim::LegacyRegisters in = {}) {
    return caller.CallFunction(function, in);
  }
  void Write(uint64_t address, const std::vector<uint8_t> &bytes) { caller.WriteBlock(address, bytes); }
  uint64_t SmramBytesInUse() { return machine.smm().smram_pool().bytes_in_use(); }

  sim::Machine machine;
  sim::BootResult boot;
  sim::LegacyCaller caller;
};

// The input blocks, little-endian as the caller lays them out.
std::vector<uint8_t> HashAllInput(uint64_t data, uint32_t length, uint32_t algorithm = 4);
// HashLogExtendEvent (28 bytes); AH 4 has the event type where AH 1 has a reserved field.
std::vector<uint8_t> HashLogInput(uint64_t data, uint32_t length, uint32_t pcr, uint32_t event_type, uint64_t event,
                                  uint32_t event_length);

// A HashLogExtendEvent of `length` bytes at kData into kMeasuredPcr, its
// blocks written (the event carries 4 bytes of data); the registers to call it with.
inline constexpr uint32_t kExtendEventBytes = 32 + 4;
sim::LegacyRegisters PrepareHashLogExtendEvent(SmiBoard &board, uint32_t length);

}  // namespace bench
