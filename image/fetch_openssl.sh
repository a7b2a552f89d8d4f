#!/usr/bin/env bash
# Takes OpenSSL's source from Debian's archive and configures it for the UEFI
# target, into OUT (the image's build folder keeps it, so later builds do not
# fetch again). The system's APT configuration is left alone: a private one
# enables the source indexes of the system's own Debian suites.
#
#   fetch_openssl.sh OUT
#
# Leaves OUT/source (Debian's OpenSSL tree), OUT/config (the headers its UEFI
# configuration generates) and OUT/VERSION. The archive does not always hold
# every file of its newest version; the newest complete one is taken then.
# Every network step is bounded in time (FETCH_OPENSSL_TIMEOUT seconds each,
# 300 by default).
set -euo pipefail

out="$1"
stamp="$out/fetched.stamp"
if [ -f "$stamp" ]; then
  exit 0
fi

rm -rf "$out"
mkdir -p "$out/apt/sources.list.d" "$out/apt/lists/partial" "$out/apt/cache/archives/partial" "$out/download"
touch "$out/apt/sources.list"
cat >"$out/apt/apt.conf" <<CONF
Dir::Etc::SourceList "$out/apt/sources.list";
Dir::Etc::SourceParts "$out/apt/sources.list.d";
Dir::State::Lists "$out/apt/lists";
Dir::Cache "$out/apt/cache";
CONF
export APT_CONFIG="$out/apt/apt.conf"
step_timeout="${FETCH_OPENSSL_TIMEOUT:-300}"
# Progress goes to stderr: the build that runs this shows stderr, not stdout.
say() { echo "fetch_openssl: $*" >&2; }
apt_network=(-o Acquire::http::Timeout=30 -o Acquire::https::Timeout=30 -o Acquire::Retries=2)

# The system's Debian entries (deb822 stanzas and one-line entries of its
# release's suites), turned into source entries.
codename=$(. /etc/os-release && echo "${VERSION_CODENAME:?no release codename in /etc/os-release}")
suites="^($codename|$codename-updates|$codename-security)$"
for file in /etc/apt/sources.list.d/*.sources; do
  [ -f "$file" ] || continue
  awk -v suites="$suites" '
    function flush() {
      if (stanza != "" && keep) printf "%s\n", stanza
      stanza = ""; keep = 0
    }
    /^[[:space:]]*$/ { flush(); next }
    /^Types:/ { stanza = stanza "Types: deb-src\n"; next }
    /^Suites:/ { for (i = 2; i <= NF; i++) if ($i ~ suites) keep = 1 }
    { stanza = stanza $0 "\n" }
    END { flush() }
  ' "$file" >>"$out/apt/sources.list.d/debian-source.sources"
done
for file in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
  [ -f "$file" ] || continue
  awk -v suites="$suites" '$1 == "deb" && $3 ~ suites { $1 = "deb-src"; print }' "$file" >>"$out/apt/sources.list"
done
if [ ! -s "$out/apt/sources.list" ] && [ ! -s "$out/apt/sources.list.d/debian-source.sources" ]; then
  echo "fetch_openssl: no Debian '$codename' entry in the system's APT sources" >&2
  exit 1
fi

say "fetching OpenSSL's source from Debian's archive"
if ! timeout "$step_timeout" apt-get "${apt_network[@]}" update -qq; then
  echo "fetch_openssl: reading the archive's source indexes failed or took over ${step_timeout}s" >&2
  exit 1
fi
# Newest first; a version whose files the archive lacks is skipped.
mapfile -t versions < <(apt-cache showsrc openssl | awk '/^Package: /{ours = ($2 == "openssl")} ours && /^Version: /{print $2}' |
  sort -u | sort -rV)
fetched=""
skipped=()
for version in "${versions[@]}"; do
  rm -rf "$out/download" && mkdir -p "$out/download"
  if (cd "$out/download" &&
    timeout "$step_timeout" apt-get "${apt_network[@]}" source -qq "openssl=$version" >"$out/download.log" 2>&1); then
    fetched="$version"
    break
  fi
  skipped+=("$version")
done
if [ -z "$fetched" ]; then
  echo "fetch_openssl: no version of openssl's source could be fetched (each attempt bounded to ${step_timeout}s); last attempt:" >&2
  cat "$out/download.log" >&2
  exit 1
fi
if [ "${#skipped[@]}" -gt 0 ]; then
  say "using OpenSSL $fetched, the newest version the archive holds complete (it lacks files of ${skipped[*]})"
else
  say "using OpenSSL $fetched"
fi
mv "$out"/download/openssl-*/ "$out/source"
rm -rf "$out/download" "$out/apt/cache"
echo "$fetched" >"$out/VERSION"

say "configuring OpenSSL $fetched for the UEFI target"
mkdir -p "$out/config"
(
  cd "$out/config"
  perl ../source/Configure UEFI-x86_64 no-asm no-threads no-shared no-dso no-sock no-stdio no-ui-console \
    no-autoload-config no-tests CC=clang >../configure.log 2>&1
  make include/openssl/opensslv.h include/openssl/crypto.h include/openssl/bio.h include/openssl/asn1.h \
    include/openssl/safestack.h >>../configure.log 2>&1
) || {
  echo "fetch_openssl: configuring OpenSSL failed; see $out/configure.log" >&2
  exit 1
}
touch "$stamp"
