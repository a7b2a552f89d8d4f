# Clang and lld-link for the firmware target: x86-64 PE/COFF in the UEFI
# calling convention (the Windows target's own), freestanding, and with no
# hosted header anywhere on the include path: image/include holds the few
# headers the core and OpenSSL's SHA-1 need.
set(CMAKE_SYSTEM_NAME Generic)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(CMAKE_C_COMPILER clang)
set(CMAKE_CXX_COMPILER clang++)
set(CMAKE_ASM_COMPILER clang)
set(CMAKE_LINKER lld-link)
set(CMAKE_AR llvm-ar)
set(CMAKE_RANLIB llvm-ranlib)

# Nothing can be linked before the image's own runtime exists.
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)

# No stack probes: SMRAM stacks have no guard page to touch. Every function and
# datum in a section of its own, so the link keeps only what the entry reaches.
set(DRIVER_IMAGE_FLAGS
    "--target=x86_64-unknown-windows -ffreestanding -nostdinc -fno-delete-null-pointer-checks -fno-stack-protector -mno-red-zone -fshort-wchar -mno-stack-arg-probe \
-ffunction-sections -fdata-sections -O2")
set(CMAKE_C_FLAGS_INIT "${DRIVER_IMAGE_FLAGS}")
set(CMAKE_CXX_FLAGS_INIT "${DRIVER_IMAGE_FLAGS} -fno-exceptions -fno-rtti")
set(CMAKE_ASM_FLAGS_INIT "--target=x86_64-unknown-windows -nostdinc")
