// The image's entry: it picks the paths of OpenSSL's SHA-1 that may run in
// SMM on this processor, then runs the driver's own ModuleEntry.
//
// OpenSSL's x86-64 SHA-1 chooses its path from the capability vector
// OPENSSL_ia32cap_P on every call: the SHA-extension path when word 2 has the
// SHA bit, the SSSE3 path when word 1 has the SSSE3 bit, its general-register
// path otherwise. Its AVX and AVX2 paths are not in the image (image/
// sha1_asm.sh leaves them out), and the vector holds no bit that would ask
// for them either: only SSSE3 and SHA are taken from CPUID. Both remaining
// SIMD paths use legacy-encoded SSE instructions on XMM registers only. The
// build with OpenSSL's C SHA-1 (DRIVER_IMAGE_SHA1_ASM=OFF) has no vector.
#include "firmware/hardware.h"
#include "smm/driver_entry.h"

#if IMAGE_SHA1_ASM
namespace {

constexpr UINT32 CPUID_FEATURES = 1;
constexpr UINT32 CPUID_EXTENDED_FEATURES = 7;
constexpr UINT32 ECX_SSSE3 = 1u << 9;
constexpr UINT32 EBX_SHA = 1u << 29;

}  // namespace

// OpenSSL's layout: word 0 CPUID.1:EDX, word 1 CPUID.1:ECX, words 2 and 3
// CPUID.(7,0):EBX and ECX. Zero at load: the general-register path.
extern "C" UINT32 OPENSSL_ia32cap_P[4];
UINT32 OPENSSL_ia32cap_P[4];

// A function of its own, not inlined into the entry: the image tests call it.
extern "C" __attribute__((noinline)) VOID Sha1SelectPaths() {
  UINT32 MaxLeaf = 0;
  UINT32 Ecx = 0;
  UINT32 Ebx = 0;
  AsmCpuid(0, &MaxLeaf, nullptr, nullptr, nullptr);
  AsmCpuid(CPUID_FEATURES, nullptr, nullptr, &Ecx, nullptr);
  if (MaxLeaf >= CPUID_EXTENDED_FEATURES) {
    AsmCpuid(CPUID_EXTENDED_FEATURES, nullptr, &Ebx, nullptr, nullptr);
  }
  OPENSSL_ia32cap_P[0] = 0;
  OPENSSL_ia32cap_P[1] = Ecx & ECX_SSSE3;
  OPENSSL_ia32cap_P[2] = Ebx & EBX_SHA;
  OPENSSL_ia32cap_P[3] = 0;
}

#endif

extern "C" EFI_STATUS EFIAPI ImageEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
#if IMAGE_SHA1_ASM
  Sha1SelectPaths();
#endif
  return ModuleEntry(ImageHandle, SystemTable);
}
