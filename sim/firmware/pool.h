// A memory pool over one range of board memory, as the firmware's pool
// services hand it out: boot-services pool from conventional RAM, SMRAM pool
// from TSEG.
//
// Each block gets its own pages and ends where its pages end (8-byte
// aligned), with one page that is never handed out behind it, so a read or
// write past a block's end leaves what was handed out at once. In the
// AddressSanitizer build every byte of the range that is not part of a live
// block is poisoned: the slack in front of a block, free pages and freed
// blocks. With page protection (SMRAM) pages that hold no live block are also
// PROT_NONE, so a stray access faults in every build. New blocks are filled
// with kUninitializedFill (pool memory is not cleared), freed ones with
// kFreedFill before they go. Freed pages are handed out again only after the
// rest of the range has been used once, so a use after free keeps faulting
// for as long as possible.
//
// Left out: the firmware's own bookkeeping headers in front of each block,
// and pool pages coming and going in the memory map.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "sim/memory.h"

namespace sim {

inline constexpr uint8_t kUninitializedFill = 0xCC;
inline constexpr uint8_t kFreedFill = 0xDF;

class Pool {
 public:
  struct Block {
    uint64_t address;
    uint64_t size;
    uint32_t memory_type;
    uint64_t first_page;  // index of the block's first page in the range
    uint64_t pages;       // data pages, without the guard page behind them
  };

  // A pool over [base, base + size), which must be mapped; with an unmapped
  // range the pool has nothing to give.
  Pool(Memory &memory, std::string name, uint64_t base, uint64_t size, bool protect_free_pages);
  ~Pool();
  Pool(const Pool &) = delete;
  Pool &operator=(const Pool &) = delete;

  // The block's address, or 0 when no run of free pages is large enough.
  uint64_t Allocate(uint64_t size, uint32_t memory_type);
  // False when the address is not the start of a live block.
  bool Free(uint64_t address);

  const Block *BlockAt(uint64_t address) const;
  // The live blocks by address.
  const std::map<uint64_t, Block> &blocks() const { return blocks_; }
  bool Contains(uint64_t address) const { return address >= base_ && address - base_ < size_; }

  const std::string &name() const { return name_; }
  uint64_t base() const { return base_; }
  uint64_t size() const { return size_; }
  uint64_t bytes_in_use() const { return bytes_in_use_; }
  uint64_t blocks_in_use() const { return blocks_.size(); }
  // The most bytes in use at once since the pool was made or the peak was last reset.
  uint64_t peak_bytes_in_use() const { return peak_bytes_in_use_; }
  void ResetPeak() { peak_bytes_in_use_ = bytes_in_use_; }
  // Frees of an address that was no live block.
  uint64_t invalid_frees() const { return invalid_frees_; }
  // The size of every allocation asked for, in order, whether or not it was given.
  const std::vector<uint64_t> &requested_sizes() const { return requested_sizes_; }
  // A harness that runs millions of calls on one pool keeps the list short.
  void ForgetRequestedSizes() { requested_sizes_.clear(); }

  // A setting for timing runs: from now on every page of the range stays
  // accessible, so allocating and freeing change no page protection (the
  // pages behind blocks are still never handed out, but no longer fault).
  void StopProtectingPages();

  // What new blocks are filled with, repeated: kUninitializedFill unless a
  // test wants a pattern it can recognise wherever a block's bytes end up.
  std::vector<uint8_t> uninitialized_pattern{kUninitializedFill};

 private:
  bool FindFreeRun(uint64_t pages, uint64_t *first) const;
  void MarkPages(uint64_t first, uint64_t count, bool used);

  Memory &memory_;
  std::string name_;
  uint64_t base_;
  uint64_t size_;
  bool protect_;
  bool usable_;
  std::vector<bool> page_used_;
  uint64_t next_page_ = 0;
  std::map<uint64_t, Block> blocks_;
  uint64_t bytes_in_use_ = 0;
  uint64_t peak_bytes_in_use_ = 0;
  uint64_t invalid_frees_ = 0;
  std::vector<uint64_t> requested_sizes_;
};

}  // namespace sim
