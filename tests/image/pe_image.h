// A small loader of our own for the firmware image on the host: it reads the
// PE32+ headers, maps the sections at an address the host chooses, applies the
// base relocations and protects each section as its flags say, so the image's
// own code can be called through pointers in the UEFI calling convention. The
// link map beside the image names the functions and variables.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace image_test {

// The UEFI calling convention, for pointers into the image.
#define IMAGE_ABI __attribute__((ms_abi))

inline constexpr uint16_t PE_MACHINE_X64 = 0x8664;
inline constexpr uint16_t PE32_PLUS_MAGIC = 0x20B;
inline constexpr uint16_t SUBSYSTEM_EFI_RUNTIME_DRIVER = 12;

// Data directory slots.
inline constexpr unsigned DIRECTORY_EXPORT = 0;
inline constexpr unsigned DIRECTORY_IMPORT = 1;
inline constexpr unsigned DIRECTORY_BASE_RELOCATION = 5;
inline constexpr unsigned DIRECTORY_IAT = 12;
inline constexpr unsigned DIRECTORY_DELAY_IMPORT = 13;

// Section characteristics.
inline constexpr uint32_t SECTION_EXECUTE = 0x20000000;
inline constexpr uint32_t SECTION_WRITE = 0x80000000;

struct DataDirectory {
  uint32_t rva = 0;
  uint32_t size = 0;
};

struct Section {
  std::string name;
  uint32_t rva = 0;
  uint32_t virtual_size = 0;
  uint32_t raw_offset = 0;
  uint32_t raw_size = 0;
  uint32_t characteristics = 0;
};

class LoadedImage {
 public:
  // Maps the image's file bytes; null with `error` set when they are not a
  // well-formed PE32+ image this loader can place.
  static std::unique_ptr<LoadedImage> Load(const std::vector<uint8_t> &file, std::string &error);
  ~LoadedImage();
  LoadedImage(const LoadedImage &) = delete;
  LoadedImage &operator=(const LoadedImage &) = delete;

  uint16_t machine = 0;
  uint16_t magic = 0;
  uint16_t subsystem = 0;
  uint32_t entry_rva = 0;
  uint64_t preferred_base = 0;
  uint32_t size_of_image = 0;
  std::vector<DataDirectory> directories;
  std::vector<Section> sections;
  // DIR64 relocations applied, by the loader's count.
  size_t relocations_applied = 0;

  uint8_t *base() const { return base_; }
  template <class T>
  T At(uint32_t rva) const {
    return reinterpret_cast<T>(base_ + rva);
  }

 private:
  LoadedImage() = default;
  uint8_t *base_ = nullptr;
};

// The public symbols of the linker's map, by RVA.
class LinkMap {
 public:
  static std::optional<LinkMap> Parse(const std::string &text, std::string &error);

  // The RVA of a C name, or of the C++ function or variable `name` at
  // namespace scope (its decorated name begins "?name@@").
  std::optional<uint32_t> Rva(const std::string &name) const;

 private:
  std::map<std::string, uint32_t> symbols_;
};

}  // namespace image_test
