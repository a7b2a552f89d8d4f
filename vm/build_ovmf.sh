#!/usr/bin/env bash
# Builds the virtual machine's firmware: OVMF (DEBUG, SMM, TPM 1.2) from
# Debian's edk2 source package, with the legacy TCG SMM driver and the test
# board's modules in its DXE firmware volume as binary modules of our own
# toolchain. The source is fetched once (image/fetch_debian_source.sh) and its
# build tools built once; the build then edits the fetched tree:
#
# - the ACPI PM block at 0x1800 instead of 0x600 (OvmfPkg/Include/OvmfPlatforms.h),
#   so the PM timer is at 0x1808 where the driver reads it;
# - the PCI Express window at 0xE0000000 instead of 0xB0000000 (the DSC's PCD),
#   where the driver reaches the LPC bridge at bus 0, device 31;
# - the binary modules in the DSC and in the FDF's DXE volume, with the FDF
#   rules for binary SMM and DXE drivers.
#
# Pristine copies of the edited files are kept, so every build starts from
# Debian's files. A build whose inputs have not changed is skipped.
#
#   build_ovmf.sh OUT IMAGE_DIR
#
# IMAGE_DIR holds LegacyTcgSmm.efi and vm/*.efi (scripts/image.sh). Leaves
# OUT/OVMF_CODE.fd and OUT/OVMF_VARS.fd.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
out=$(realpath -m "$1")
images=$(realpath "$2")
build_seconds=1500
jobs=6

source_dir="$out/edk2/source"
"$here/../image/fetch_debian_source.sh" edk2 "$out/edk2"

python=/usr/bin/python3  # Debian's, whatever else is first on PATH
if [ ! -f "$out/edk2/basetools.stamp" ]; then
  echo "building edk2's build tools"
  timeout "$build_seconds" make -C "$source_dir/BaseTools" -j "$jobs" >"$out/edk2/basetools.log" 2>&1 || {
    echo "build_ovmf: edk2's build tools failed to build; see $out/edk2/basetools.log" >&2
    tail -20 "$out/edk2/basetools.log" >&2
    exit 1
  }
  touch "$out/edk2/basetools.stamp"
fi

modules=(LegacyTcgSmm VmSwDispatchSmm VmReserveCallerMemory)
module_file() { # NAME: the built module
  if [ "$1" = LegacyTcgSmm ]; then echo "$images/LegacyTcgSmm.efi"; else echo "$images/vm/$1.efi"; fi
}

# The dependency expressions. The driver's entry looks each protocol up once,
# at load: the SMM protocols it needs are named, so the SMM core starts it
# only when they are there. EFI_TCG_PROTOCOL is not named, so that the driver
# also loads without a TPM (and answers as unavailable); it is there before
# any SMM driver starts when there is a TPM: the boot-time TCG driver's own
# expression is TRUE, so the DXE dispatcher starts it in its first batch,
# while the SMM core's loader waits for the SMM access and control protocols
# that drivers of that batch install, and the SMM core starts SMM drivers
# only once it is loaded. check_run.py checks the order in the firmware log.
guid_struct() { # GUID in registry format, as the C structure GenDepex reads
  local g="${1//-/}"
  printf '{0x%s, 0x%s, 0x%s, {0x%s, 0x%s, 0x%s, 0x%s, 0x%s, 0x%s, 0x%s, 0x%s}}' "${g:0:8}" "${g:8:4}" "${g:12:4}" \
    "${g:16:2}" "${g:18:2}" "${g:20:2}" "${g:22:2}" "${g:24:2}" "${g:26:2}" "${g:28:2}" "${g:30:2}"
}
sw_dispatch2=18A3C6DC-5EEA-48C8-A1C1-B53389F98999
smm_cpu=EB346B97-975F-4A9F-8B22-F8E92BB3D569
smm_variable=ED32D533-99E6-4209-9CC0-2D72CDD998A7
depex_of() { # NAME: its expression
  case "$1" in
    LegacyTcgSmm)
      echo "$(guid_struct $sw_dispatch2) AND $(guid_struct $smm_cpu) AND $(guid_struct $smm_variable)"
      ;;
    *) echo TRUE ;;
  esac
}

# Skip the build when nothing that goes into it changed.
inputs=$( (
  cat "$0" "$here"/edk2/*
  for module in "${modules[@]}"; do cat "$(module_file "$module")"; done
) | sha256sum | cut -d' ' -f1)
if [ -f "$out/OVMF_CODE.fd" ] && [ -f "$out/OVMF_VARS.fd" ] && [ "$(cat "$out/inputs.sha256" 2>/dev/null)" = "$inputs" ]; then
  exit 0
fi

edited=(OvmfPkg/Include/OvmfPlatforms.h OvmfPkg/OvmfPkgX64.dsc OvmfPkg/OvmfPkgX64.fdf)
for file in "${edited[@]}"; do
  [ -f "$source_dir/$file.debian" ] || cp "$source_dir/$file" "$source_dir/$file.debian"
  cp "$source_dir/$file.debian" "$source_dir/$file"
done
edit() { # FILE PATTERN REPLACEMENT: one line that must be there
  grep -q -- "$2" "$source_dir/$1" || { echo "build_ovmf: '$2' not found in $1" >&2; exit 1; }
  local separator=$'\001'
  sed -i "s${separator}$2${separator}$3${separator}" "$source_dir/$1"
}
edit OvmfPkg/Include/OvmfPlatforms.h '#define ICH9_PMBASE_VALUE  0x0600' '#define ICH9_PMBASE_VALUE  0x1800'
edit OvmfPkg/OvmfPkgX64.dsc 'PcdPciExpressBaseAddress|0xB0000000' 'PcdPciExpressBaseAddress|0xE0000000'

package="OvmfPkg/LegacyTcgVm"
rm -rf "${source_dir:?}/$package"
mkdir -p "$source_dir/$package"
{
  echo
  echo "[Components]"
  for module in "${modules[@]}"; do echo "  $package/$module.inf"; done
} >>"$source_dir/OvmfPkg/OvmfPkgX64.dsc"
fdf_lines=""
for module in "${modules[@]}"; do fdf_lines+="INF  $package/$module.inf\n"; done
edit OvmfPkg/OvmfPkgX64.fdf '^INF  UefiCpuPkg/PiSmmCpuDxeSmm/PiSmmCpuDxeSmm.inf.$' "&\n$fdf_lines"
cat "$here/edk2/binary_rules.fdf" >>"$source_dir/OvmfPkg/OvmfPkgX64.fdf"

export PYTHON_COMMAND="$python"
for module in "${modules[@]}"; do
  cp "$here/edk2/$module.inf" "$(module_file "$module")" "$source_dir/$package/"
  module_type=$(awk '$1 == "MODULE_TYPE" { print $3 }' "$here/edk2/$module.inf")
  PYTHONPATH="$source_dir/BaseTools/Source/Python" "$python" "$source_dir/BaseTools/Source/Python/AutoGen/GenDepex.py" \
    -t "$module_type" -o "$source_dir/$package/$module.depex" -e "$(depex_of "$module")"
done

echo "building OVMF with the driver (DEBUG, SMM, TPM 1.2)"
log="$out/ovmf-build.log"
(
  cd "$source_dir"
  set -- && set +u  # edksetup.sh reads its caller's arguments and unset variables
  export WORKSPACE="$source_dir"
  # shellcheck disable=SC1091
  . ./edksetup.sh >/dev/null
  timeout "$build_seconds" build -n "$jobs" -a X64 -t GCC5 -b DEBUG -p OvmfPkg/OvmfPkgX64.dsc -D FD_SIZE_4MB \
    -D SMM_REQUIRE=TRUE -D TPM1_ENABLE=TRUE -D TPM2_ENABLE=TRUE -D SECURE_BOOT_ENABLE=TRUE
) >"$log" 2>&1 || {
  echo "build_ovmf: the OVMF build failed; the end of $log:" >&2
  tail -30 "$log" >&2
  exit 1
}
fv="$source_dir/Build/OvmfX64/DEBUG_GCC5/FV"
cp "$fv/OVMF_CODE.fd" "$fv/OVMF_VARS.fd" "$out/"
echo "$inputs" >"$out/inputs.sha256"
