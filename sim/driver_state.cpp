#include "sim/driver_state.h"

#include <cstddef>
#include <vector>

// The driver defines every module variable in this one section (MODULE_STATE);
// the linker marks its bounds.
extern "C" char __start_driver_module_state[] __attribute__((weak));
extern "C" char __stop_driver_module_state[] __attribute__((weak));

namespace sim {

namespace {

// Byte copies that bypass the sanitizer: the section also holds the redzones
// it places between globals, which must be copied, never checked.
__attribute__((no_sanitize("address"))) void CopyBytes(volatile char *to, const volatile char *from, size_t n) {
  for (size_t i = 0; i < n; ++i) to[i] = from[i];
}

size_t SectionSize() {
  return __start_driver_module_state == nullptr
             ? 0
             : static_cast<size_t>(__stop_driver_module_state - __start_driver_module_state);
}

// Taken during static initialisation, before any driver code has run.
std::vector<char> &LoadTimeImage() {
  static std::vector<char> image = [] {
    std::vector<char> bytes(SectionSize());
    if (!bytes.empty()) CopyBytes(bytes.data(), __start_driver_module_state, bytes.size());
    return bytes;
  }();
  return image;
}

[[maybe_unused]] const std::vector<char> &load_time_image = LoadTimeImage();

}  // namespace

void ResetDriverState() { RestoreDriverState(LoadTimeImage()); }

DriverStateImage SnapshotDriverState() {
  DriverStateImage image(SectionSize());
  if (!image.empty()) CopyBytes(image.data(), __start_driver_module_state, image.size());
  return image;
}

void RestoreDriverState(const DriverStateImage &image) {
  if (!image.empty() && image.size() == SectionSize()) CopyBytes(__start_driver_module_state, image.data(), image.size());
}

}  // namespace sim
