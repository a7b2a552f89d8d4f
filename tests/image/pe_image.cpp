/*
 * Turns the bytes of a PE32+ file into a relocated, page-protected image in host memory, and finds
 * symbol RVAs in a linker's text map. Loading runs in a fixed order: headers are parsed into the
 * image object, ranges are checked before anything is mapped, contents are copied into one
 * writable mapping, pointers are relocated there, and section protections come last. A failure at
 * any step fills the error string and drops the half-built object, whose destructor releases the
 * mapping if there is one. The map lookup is separate and yields offsets to be added to the
 * image's base.
 */
#include "pe_image.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <sstream>

namespace image_test {

namespace {

// Offsets in the DOS header, the COFF file header (after "PE\0\0"), the PE32+
// optional header and one 40-byte section header, from the PE/COFF format.
constexpr size_t DOS_LFANEW = 0x3C;
constexpr uint32_t PE_SIGNATURE = 0x00004550;
constexpr size_t FILE_HEADER_SIZE = 20;
constexpr size_t FH_MACHINE = 0, FH_SECTION_COUNT = 2, FH_OPTIONAL_SIZE = 16;
constexpr size_t OH_MAGIC = 0, OH_ENTRY = 16, OH_IMAGE_BASE = 24, OH_SECTION_ALIGNMENT = 32, OH_SIZE_OF_IMAGE = 56,
                 OH_SIZE_OF_HEADERS = 60, OH_SUBSYSTEM = 68, OH_DIRECTORY_COUNT = 108, OH_DIRECTORIES = 112;
constexpr size_t SECTION_HEADER_SIZE = 40;
constexpr size_t SH_VIRTUAL_SIZE = 8, SH_RVA = 12, SH_RAW_SIZE = 16, SH_RAW_OFFSET = 20, SH_CHARACTERISTICS = 36;

constexpr uint16_t RELOCATION_ABSOLUTE = 0;
constexpr uint16_t RELOCATION_DIR64 = 10;
constexpr size_t RELOCATION_BLOCK_HEADER = 8;

// Bounds-checked little-endian reads of the file or of the mapped image.
class Bytes {
 public:
  Bytes(const uint8_t *data, size_t size) : data_(data), size_(size) {}
  // Testing the offset first keeps the subtraction from wrapping, and no sum is formed that could
  // overflow. With 100 bytes, offset 96 and length 8 fail because 8 exceeds the 4 left.
  bool Has(uint64_t offset, uint64_t length) const { return offset <= size_ && length <= size_ - offset; }
  const uint8_t *At(uint64_t offset) const { return data_ + offset; }
  // Does no check itself: the caller must have covered the range with Has. Copying the bytes
  // allows any alignment.
  template <class T>
  T Get(uint64_t offset) const {
    T value;
    std::memcpy(&value, data_ + offset, sizeof(T));
    return value;
  }

 private:
  const uint8_t *data_;
  size_t size_;
};

// Works front to back, since each header gives the place or size of the next. On failure the image
// may be partly filled, so the caller must discard it.
bool ParseHeaders(const Bytes &file, LoadedImage &image, uint32_t &size_of_headers, std::string &error) {
  if (!file.Has(0, DOS_LFANEW + 4) || file.Get<uint16_t>(0) != 0x5A4D) {
    error = "no DOS header";
    return false;
  }
  const uint32_t pe = file.Get<uint32_t>(DOS_LFANEW);
  if (!file.Has(pe, 4 + FILE_HEADER_SIZE) || file.Get<uint32_t>(pe) != PE_SIGNATURE) {
    error = "no PE signature";
    return false;
  }
  const uint64_t header = pe + 4;
  image.machine = file.Get<uint16_t>(header + FH_MACHINE);
  const uint16_t section_count = file.Get<uint16_t>(header + FH_SECTION_COUNT);
  const uint16_t optional_size = file.Get<uint16_t>(header + FH_OPTIONAL_SIZE);
  const uint64_t optional = header + FILE_HEADER_SIZE;
  // Requiring 112 bytes puts every fixed field read below inside the checked range.
  if (optional_size < OH_DIRECTORIES || !file.Has(optional, optional_size)) {
    error = "optional header cut short";
    return false;
  }
  image.magic = file.Get<uint16_t>(optional + OH_MAGIC);
  if (image.magic != PE32_PLUS_MAGIC) {
    error = "not PE32+";
    return false;
  }
  image.entry_rva = file.Get<uint32_t>(optional + OH_ENTRY);
  image.preferred_base = file.Get<uint64_t>(optional + OH_IMAGE_BASE);
  image.size_of_image = file.Get<uint32_t>(optional + OH_SIZE_OF_IMAGE);
  size_of_headers = file.Get<uint32_t>(optional + OH_SIZE_OF_HEADERS);
  image.subsystem = file.Get<uint16_t>(optional + OH_SUBSYSTEM);
  const uint32_t alignment = file.Get<uint32_t>(optional + OH_SECTION_ALIGNMENT);
  // Protection is set by whole host pages, so sections sharing a page could not have different
  // access. Zero is tested first because it would pass the remainder test.
  if (alignment == 0 || alignment % static_cast<uint32_t>(sysconf(_SC_PAGESIZE)) != 0) {
    error = "sections not aligned to host pages";
    return false;
  }
  const uint32_t directory_count = file.Get<uint32_t>(optional + OH_DIRECTORY_COUNT);
  // An optional header of 240 bytes has room for (240 - 112) / 8 = 16 directories; a larger count
  // would run into the section table.
  if (directory_count > (optional_size - OH_DIRECTORIES) / 8) {
    error = "data directories cut short";
    return false;
  }
  for (uint32_t index = 0; index < directory_count; ++index) {
    const uint64_t at = optional + OH_DIRECTORIES + 8 * index;
    image.directories.push_back({file.Get<uint32_t>(at), file.Get<uint32_t>(at + 4)});
  }
  // Pads with empty entries so that slots up to the delay-import one can be indexed even when the
  // file declares fewer.
  image.directories.resize(std::max<size_t>(image.directories.size(), DIRECTORY_DELAY_IMPORT + 1));

  // The section table starts after the declared size of the optional header, not after the last
  // directory.
  const uint64_t table = optional + optional_size;
  if (!file.Has(table, uint64_t{section_count} * SECTION_HEADER_SIZE)) {
    error = "section table cut short";
    return false;
  }
  for (uint16_t index = 0; index < section_count; ++index) {
    const uint64_t at = table + uint64_t{index} * SECTION_HEADER_SIZE;
    Section section;
    // A name of eight characters has no terminator in the file; the ninth byte supplies it.
    char name[9] = {};
    std::memcpy(name, file.At(at), 8);
    section.name = name;
    section.virtual_size = file.Get<uint32_t>(at + SH_VIRTUAL_SIZE);
    section.rva = file.Get<uint32_t>(at + SH_RVA);
    section.raw_size = file.Get<uint32_t>(at + SH_RAW_SIZE);
    section.raw_offset = file.Get<uint32_t>(at + SH_RAW_OFFSET);
    section.characteristics = file.Get<uint32_t>(at + SH_CHARACTERISTICS);
    image.sections.push_back(section);
  }
  return true;
}

// Needs the sections already copied and still writable, because it both reads the relocation
// blocks and patches the pointers in the mapping. An empty directory gives no iterations and
// succeeds.
bool ApplyRelocations(LoadedImage &image, std::string &error) {
  const DataDirectory directory = image.directories[DIRECTORY_BASE_RELOCATION];
  const Bytes mapped(image.base(), image.size_of_image);
  if (!mapped.Has(directory.rva, directory.size)) {
    error = "relocation directory outside the image";
    return false;
  }
  // Unsigned wraparound makes this work in both directions. With a preferred base of 0x5000 and a
  // mapping at 0x3000, a stored 0x5010 becomes 0x3010.
  const uint64_t delta = reinterpret_cast<uint64_t>(image.base()) - image.preferred_base;
  uint64_t block = directory.rva;
  const uint64_t end = uint64_t{directory.rva} + directory.size;
  while (block < end) {
    if (end - block < RELOCATION_BLOCK_HEADER) {
      error = "relocation block cut short";
      return false;
    }
    const uint32_t page = mapped.Get<uint32_t>(block);
    const uint32_t block_size = mapped.Get<uint32_t>(block + 4);
    // The lower limit also guarantees progress: a block size of zero would keep the loop on the
    // same block forever.
    if (block_size < RELOCATION_BLOCK_HEADER || block_size > end - block) {
      error = "relocation block of a bad size";
      return false;
    }
    for (uint64_t entry = block + RELOCATION_BLOCK_HEADER; entry + 2 <= block + block_size; entry += 2) {
      const uint16_t value = mapped.Get<uint16_t>(entry);
      // The top four bits are the type and the low twelve the offset in the page. For page 0x2000,
      // the value 0xA123 is type 10 at RVA 0x2123.
      const uint16_t type = value >> 12;
      const uint64_t target = uint64_t{page} + (value & 0x0FFF);
      // These entries are padding, so they are skipped before their target is checked.
      if (type == RELOCATION_ABSOLUTE) continue;
      if (type != RELOCATION_DIR64 || !mapped.Has(target, 8)) {
        error = "relocation of type " + std::to_string(type) + " or outside the image";
        return false;
      }
      uint64_t address;
      std::memcpy(&address, image.base() + target, 8);
      address += delta;
      std::memcpy(image.base() + target, &address, 8);
      ++image.relocations_applied;
    }
    block += block_size;
  }
  return true;
}

// Execute takes precedence over write, so a section flagged with both is not writable after
// loading. Read access is granted whatever the flags.
int Protection(uint32_t characteristics) {
  if ((characteristics & SECTION_EXECUTE) != 0) return PROT_READ | PROT_EXEC;
  if ((characteristics & SECTION_WRITE) != 0) return PROT_READ | PROT_WRITE;
  return PROT_READ;
}

}  // namespace

std::unique_ptr<LoadedImage> LoadedImage::Load(const std::vector<uint8_t> &bytes, std::string &error) {
  const Bytes file(bytes.data(), bytes.size());
  std::unique_ptr<LoadedImage> image(new LoadedImage());
  uint32_t size_of_headers = 0;
  if (!ParseHeaders(file, *image, size_of_headers, error)) return nullptr;
  if (image->size_of_image == 0 || size_of_headers > image->size_of_image || !file.Has(0, size_of_headers)) {
    error = "headers larger than the image or the file";
    return nullptr;
  }
  for (const Section &section : image->sections) {
    // The larger of the two sizes must fit in the image, although only the smaller is copied. The
    // sum is taken in 64 bits so that it cannot wrap.
    const uint64_t extent = std::max(section.virtual_size, section.raw_size);
    if (uint64_t{section.rva} + extent > image->size_of_image || !file.Has(section.raw_offset, section.raw_size)) {
      error = "section " + section.name + " outside the image or the file";
      return nullptr;
    }
  }
  // Anonymous memory starts zeroed, which supplies the part of a section the file does not hold:
  // with 0x200 raw and 0x1000 virtual bytes, the last 0xE00 stay zero.
  void *memory = mmap(nullptr, image->size_of_image, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (memory == MAP_FAILED) {
    error = "cannot map " + std::to_string(image->size_of_image) + " bytes";
    return nullptr;
  }
  // Stored at once, so that the destructor unmaps the memory on the later error returns.
  image->base_ = static_cast<uint8_t *>(memory);
  std::memcpy(image->base_, bytes.data(), size_of_headers);
  for (const Section &section : image->sections) {
    std::memcpy(image->base_ + section.rva, bytes.data() + section.raw_offset,
                std::min(section.raw_size, section.virtual_size));
  }
  // Must precede the protection loop, since relocations may patch sections that become read-only.
  if (!ApplyRelocations(*image, error)) return nullptr;
  for (const Section &section : image->sections) {
    if (section.virtual_size != 0 &&
        mprotect(image->base_ + section.rva, section.virtual_size, Protection(section.characteristics)) != 0) {
      error = "cannot protect section " + section.name;
      return nullptr;
    }
  }
  return image;
}

// Pointers obtained from the image die with it. The unmapping uses the public size field, which
// must still hold its loaded value.
LoadedImage::~LoadedImage() {
  if (base_ != nullptr) munmap(base_, size_of_image);
}

std::optional<LinkMap> LinkMap::Parse(const std::string &text, std::string &error) {
  // "Preferred load address is BASE", then rows "SSSS:OOOOOOOO  NAME  ADDRESS  OBJECT"
  // of which ADDRESS is the symbol's address at the preferred base.
  std::istringstream lines(text);
  std::string line;
  std::optional<uint64_t> preferred_base;
  LinkMap map;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string first, name, address;
    fields >> first;
    if (line.find("Preferred load address is") != std::string::npos) {
      preferred_base = std::stoull(line.substr(line.rfind(' ') + 1), nullptr, 16);
      continue;
    }
    // The length test comes first so that indexing the colon is valid: "0001:00000010" has 13
    // characters. Rows of segment 0000 are skipped as they belong to no section.
    if (first.size() != 13 || first[4] != ':' || first.rfind("0000:", 0) == 0 || !(fields >> name >> address)) {
      continue;
    }
    // The base must come before the symbol rows. The 16-digit address also tells them from the
    // section rows, which start with the same kind of field.
    if (!preferred_base || address.size() != 16) continue;
    // With base 0x180000000, address 0000000180001010 gives RVA 0x1010. A repeated name keeps its
    // last row.
    map.symbols_[name] = static_cast<uint32_t>(std::stoull(address, nullptr, 16) - *preferred_base);
  }
  if (!preferred_base || map.symbols_.empty()) {
    error = "no preferred base or no public symbols in the map";
    return std::nullopt;
  }
  return map;
}

std::optional<uint32_t> LinkMap::Rva(const std::string &name) const {
  if (auto exact = symbols_.find(name); exact != symbols_.end()) return exact->second;
  const std::string decorated = "?" + name + "@@";
  // Sorted keys put the first name with this prefix here, if there is one: "Init" finds
  // "?Init@@YAXXZ". Among overloads, the first in sort order wins.
  auto match = symbols_.lower_bound(decorated);
  if (match == symbols_.end() || match->first.rfind(decorated, 0) != 0) return std::nullopt;
  return match->second;
}

}  // namespace image_test
