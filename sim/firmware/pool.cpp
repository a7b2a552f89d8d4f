/*
 * Hands out blocks from a range of pages and keeps page_used_, the block map, page protection and
 * the AddressSanitizer shadow in step. Allocate opens a block's memory before filling it; Free
 * fills it before closing it again. A guard page counts as used for as long as its block lives.
 */
#include "sim/firmware/pool.h"

#include <sanitizer/asan_interface.h>

#include <algorithm>
#include <cstring>
#include <utility>

namespace sim {

namespace {

constexpr uint64_t kPoolAlignment = 8;  // UEFI pool buffers are 8-byte aligned

void *At(uint64_t address) { return reinterpret_cast<void *>(address); }

}  // namespace

Pool::Pool(Memory &memory, std::string name, uint64_t base, uint64_t size, bool protect_free_pages)
    : memory_(memory),
      name_(std::move(name)),
      base_(base),
      size_(size),
      protect_(protect_free_pages),
      usable_(memory.IsMapped(base, size)),
      page_used_(size / kPageSize, false) {
  if (!usable_) return;
  if (protect_) memory_.Protect(base_, size_, false);
  ASAN_POISON_MEMORY_REGION(At(base_), size_);
}

Pool::~Pool() {
  // The shadow outlives the mapping: the next machine maps the same addresses.
  if (usable_) ASAN_UNPOISON_MEMORY_REGION(At(base_), size_);
}

bool Pool::FindFreeRun(uint64_t pages, uint64_t *first) const {
  const uint64_t total = page_used_.size();
  if (pages > total) return false;
  // Next fit: from where the last block ended, then once around from the start.
  for (uint64_t start : {next_page_, uint64_t{0}}) {
    // The count restarts for each pass because a run cannot wrap past the end of the range.
    uint64_t run = 0;
    for (uint64_t page = start; page < total; ++page) {
      run = page_used_[page] ? 0 : run + 1;
      if (run == pages) {
        *first = page + 1 - pages;
        return true;
      }
    }
  }
  return false;
}

void Pool::MarkPages(uint64_t first, uint64_t count, bool used) {
  for (uint64_t page = first; page < first + count; ++page) page_used_[page] = used;
}

uint64_t Pool::Allocate(uint64_t size, uint32_t memory_type) {
  requested_sizes_.push_back(size);
  // Refusing oversized requests here also keeps the rounding below from overflowing.
  if (!usable_ || size > size_) return 0;
  const uint64_t rounded = (size + kPoolAlignment - 1) & ~(kPoolAlignment - 1);
  // A size of 0 still takes a page, giving the block an address of its own.
  const uint64_t pages = rounded == 0 ? 1 : (rounded + kPageSize - 1) / kPageSize;
  uint64_t first = 0;
  if (!FindFreeRun(pages + 1, &first)) return 0;  // one more: the guard page behind the block
  MarkPages(first, pages + 1, true);
  next_page_ = first + pages + 1;
  const uint64_t pages_base = base_ + first * kPageSize;
  // 13 bytes round to 16 and start at offset 4080 of their page; the last 3 bytes stay poisoned.
  const uint64_t address = pages_base + pages * kPageSize - rounded;
  // The guard page is left out, so it stays inaccessible.
  if (protect_) memory_.Protect(pages_base, pages * kPageSize, true);
  ASAN_UNPOISON_MEMORY_REGION(At(address), size);
  auto *bytes = static_cast<uint8_t *>(At(address));
  const size_t period = uninitialized_pattern.size();
  for (uint64_t i = 0; i < size; ++i) bytes[i] = period == 0 ? kUninitializedFill : uninitialized_pattern[i % period];
  blocks_[address] = {address, size, memory_type, first, pages};
  bytes_in_use_ += size;
  peak_bytes_in_use_ = std::max(peak_bytes_in_use_, bytes_in_use_);
  return address;
}

bool Pool::Free(uint64_t address) {
  auto it = blocks_.find(address);
  if (it == blocks_.end()) {
    ++invalid_frees_;
    return false;
  }
  // Copied because erasing destroys the map's entry.
  const Block block = it->second;
  blocks_.erase(it);
  // Must precede poisoning and protection, which forbid this write.
  std::memset(At(block.address), kFreedFill, block.size);
  ASAN_POISON_MEMORY_REGION(At(block.address), block.size);
  if (protect_) memory_.Protect(base_ + block.first_page * kPageSize, block.pages * kPageSize, false);
  MarkPages(block.first_page, block.pages + 1, false);
  bytes_in_use_ -= block.size;
  return true;
}

void Pool::StopProtectingPages() {
  // Poisoning is unaffected and still catches stray accesses in the AddressSanitizer build.
  if (usable_ && protect_) memory_.Protect(base_, size_, true);
  protect_ = false;
}

const Pool::Block *Pool::BlockAt(uint64_t address) const {
  // Finds the first block above the address; the one before it is the only candidate. Zero-size
  // blocks never match.
  auto it = blocks_.upper_bound(address);
  if (it == blocks_.begin()) return nullptr;
  --it;
  const Block &block = it->second;
  return address - block.address < block.size ? &block : nullptr;
}

}  // namespace sim
