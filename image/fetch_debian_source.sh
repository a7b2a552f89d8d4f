#!/usr/bin/env bash
# Takes a source package from Debian's archive into OUT, newest version first,
# skipping versions whose files the archive lacks. The system's APT
# configuration is left alone: a private one enables the source indexes of the
# system's own Debian suites. Every network step is bounded in time
# (DEBIAN_SOURCE_SECONDS each, 900 by default). Progress goes to stderr: the
# builds that run this show stderr, not stdout.
#
#   fetch_debian_source.sh PACKAGE OUT
#
# Leaves OUT/source (the unpacked tree, Debian's patches applied) and
# OUT/VERSION; a second call with both present does nothing.
set -euo pipefail

package="$1"
out=$(realpath -m "$2")
network_seconds="${DEBIAN_SOURCE_SECONDS:-900}"
if [ -d "$out/source" ] && [ -f "$out/VERSION" ]; then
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
Acquire::Retries "2";
Acquire::http::Timeout "30";
Acquire::https::Timeout "30";
CONF
export APT_CONFIG="$out/apt/apt.conf"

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
  echo "fetch_debian_source: no Debian '$codename' entry in the system's APT sources" >&2
  exit 1
fi

say() { echo "fetch_debian_source: $*" >&2; }
say "fetching $package's source from Debian's archive"
if ! timeout "$network_seconds" apt-get update -qq; then
  say "reading the archive's source indexes failed or took over ${network_seconds}s"
  exit 1
fi
# Newest first; a version whose files the archive lacks is skipped.
mapfile -t versions < <(apt-cache showsrc "$package" |
  awk -v name="$package" '/^Package: /{ours = ($2 == name)} ours && /^Version: /{print $2}' | sort -u | sort -rV)
fetched=""
skipped=()
for version in "${versions[@]}"; do
  rm -rf "$out/download" && mkdir -p "$out/download"
  if (cd "$out/download" && timeout "$network_seconds" apt-get source -qq "$package=$version" >"$out/download.log" 2>&1); then
    fetched="$version"
    break
  fi
  skipped+=("$version")
done
if [ -z "$fetched" ]; then
  say "no version of $package's source could be fetched (each attempt bounded to ${network_seconds}s); last attempt:"
  cat "$out/download.log" >&2 2>/dev/null || true
  exit 1
fi
if [ "${#skipped[@]}" -gt 0 ]; then
  say "using $package $fetched, the newest version the archive holds complete (it lacks files of ${skipped[*]})"
else
  say "using $package $fetched"
fi
mv "$out"/download/"$package"-*/ "$out/source"
rm -rf "$out/download" "$out/apt/cache"
echo "$fetched" >"$out/VERSION"
