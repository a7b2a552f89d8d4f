#!/usr/bin/env bash
# Checks the linked image and prints its size. It must be a PE32+ image for
# x86-64 with subsystem EFI runtime driver, import nothing and carry DIR64 base
# relocations; every reference of every object must be resolved by our own
# objects, and the core may take from outside itself only the hardware layer,
# the compiler's memory functions and SHA-1, OpenSSL's objects only the memory
# functions and the capability vector. The entry must be ImageEntry, and no
# instruction may be VEX-encoded. Core functions the entry does not reach are
# listed, so nothing leaves the image unseen.
#
#   check_image.sh IMAGE MAP CORE_OBJECTS... -- OPENSSL_OBJECTS... -- OTHER_OBJECTS...
set -euo pipefail
export LC_ALL=C  # one collation for sort and comm

image="$1"
map="$2"
shift 2
core=()
while [ $# -gt 0 ] && [ "$1" != "--" ]; do
  core+=("$1")
  shift
done
shift
openssl=()
while [ $# -gt 0 ] && [ "$1" != "--" ]; do
  openssl+=("$1")
  shift
done
shift
others=("${openssl[@]}" "$@")

# What the core may need from the image around it.
allowed=(IoRead8 IoRead16 IoRead32 IoWrite8 IoWrite16 IoWrite32 MmioRead8 MmioRead16 MmioRead32 MmioWrite8
  MmioWrite16 MmioWrite32 CpuPause AsmCpuid SetJump LongJump memcpy memset SHA1_Init SHA1_Update SHA1_Final)

fail() {
  echo "check_image: $image: $*" >&2
  exit 1
}

headers=$(llvm-readobj --file-headers "$image")
field() { awk -v name="$1:" '$1 == name { print $2; exit }' <<<"$headers"; }
[ "$(field Machine)" = IMAGE_FILE_MACHINE_AMD64 ] || fail "not an x86-64 image"
[ "$(field Magic)" = 0x20B ] || fail "not a PE32+ image"
[ "$(field Subsystem)" = IMAGE_SUBSYSTEM_EFI_RUNTIME_DRIVER ] || fail "subsystem is not EFI runtime driver"
[ "$(field ImportTableRVA)" = 0x0 ] && [ "$(field IATRVA)" = 0x0 ] && [ "$(field DelayImportDescriptorRVA)" = 0x0 ] ||
  fail "the image imports"
[ "$(field BaseRelocationTableRVA)" != 0x0 ] || fail "no base relocations"
relocation_types=$(llvm-readobj --coff-basereloc "$image" | awk '$1 == "Type:" { print $2 }' | sort -u | tr '\n' ' ')
[ "$relocation_types" = "ABSOLUTE DIR64 " ] || [ "$relocation_types" = "DIR64 " ] ||
  fail "base relocations of other types than DIR64: $relocation_types"

# External names as the objects spell them; a C++ name "?Name@@..." counts as Name.
symbols() { # KIND OBJECTS...: KIND is defined or undefined
  local kind="$1"
  shift
  if [ "$kind" = defined ]; then
    llvm-nm --defined-only --extern-only "$@" | awk 'NF == 3 { print $3 }'
  else
    llvm-nm --undefined-only "$@" | awk 'NF == 2 && $1 == "U" { print $2 }'
  fi | sort -u
}
plain_name() { sed -E 's/^\?([^?@][^@]*)@.*/\1/'; }

all_defined=$(symbols defined "${core[@]}" "${others[@]}")
unresolved=$(comm -23 <(symbols undefined "${core[@]}" "${others[@]}") <(echo "$all_defined"))
[ -z "$unresolved" ] || fail "referred to but not defined by any of our objects: $unresolved"

core_needs=$(comm -23 <(symbols undefined "${core[@]}") <(symbols defined "${core[@]}") | plain_name | sort -u)
unexpected=$(comm -23 <(echo "$core_needs") <(printf '%s\n' "${allowed[@]}" | sort -u))
[ -z "$unexpected" ] || fail "the core needs what the image does not offer: $(echo $unexpected)"

# What OpenSSL's objects may need: the memory functions, and the capability
# vector its assembly consults, which the image's entry fills.
openssl_needs=$(comm -23 <(symbols undefined "${openssl[@]}") <(symbols defined "${openssl[@]}"))
unexpected=$(comm -23 <(echo "$openssl_needs") <(printf '%s\n' memcpy memset OPENSSL_ia32cap_P | sort -u))
[ -z "$unexpected" ] || fail "OpenSSL's SHA-1 needs what the image does not offer: $(echo $unexpected)"

map_rva() { awk -v name="$1" '$1 ~ /^[0-9a-fA-F]+:[0-9a-fA-F]+$/ && $2 == name { print $3; exit }' "$map"; }
image_base=$(field ImageBase)
entry_rva=$(field AddressOfEntryPoint)
image_entry=$(map_rva ImageEntry)
[ -n "$image_entry" ] && [ $((0x$image_entry - image_base)) -eq $((entry_rva)) ] ||
  fail "the entry point is not ImageEntry, which selects SHA-1's paths before the driver runs"
if grep -q -w OPENSSL_ia32cap_P <<<"$openssl_needs"; then
  [ -n "$(map_rva Sha1SelectPaths)" ] && [ -n "$(map_rva OPENSSL_ia32cap_P)" ] ||
    fail "SHA-1's assembly is in, but not the selection of its paths (Sha1SelectPaths, OPENSSL_ia32cap_P)"
fi
# Only legacy-encoded SSE: a VEX or EVEX instruction (mnemonics v...) or a
# YMM or ZMM register would lose the interrupted context's upper YMM halves
# under an SMM entry that saves FP state with FXSAVE.
vex=$(llvm-objdump -d --no-show-raw-insn "$image" | awk -F'\t' 'NF >= 2 && ($2 ~ /^v/ || $0 ~ /%[yz]mm/) && n++ < 5 { print $2 }')
[ -z "$vex" ] || fail "VEX-encoded instructions or YMM registers in the image: $(echo $vex)"

kept=$(awk '$1 ~ /^[0-9a-fA-F]+:[0-9a-fA-F]+$/ && NF >= 4 { print $2 }' "$map" | sort -u)
left_out=$(comm -23 <(llvm-nm --defined-only --extern-only "${core[@]}" | awk '$2 == "T" { print $3 }' | sort -u) \
  <(echo "$kept") | plain_name | sort -u)

sections=""
while read -r name size; do
  sections+="$name $((size)), "
done < <(llvm-readobj --sections "$image" | awk '$1 == "Name:" { name = $2 } $1 == "VirtualSize:" { print name, $2 }')
echo "image $(basename "$image"): $(stat -c %s "$image") bytes; ${sections%, }"
echo "image: the core takes from the image: $(echo ${core_needs:-nothing})"
if [ -n "$left_out" ]; then
  echo "image: core functions with no copy of their own in the image (inlined, or not reached from the entry): $(echo $left_out)"
fi
