#!/usr/bin/env bash
# Checks the Debian package: exactly the files a user needs with their modes, its control fields
# (dependencies computed from the program's shared libraries), the icons as in icons/, and the
# desktop entry and AppStream metainfo clean under their validators.
#   check_package.sh <package.deb> <source folder>
set -euo pipefail
deb=$1; src=$2
id=ch.tarsel.miner

work=$(mktemp -d "${TMPDIR:-/tmp}/tarsel-package.XXXXXX")
trap 'rm -rf "$work"' EXIT
failures=0
pass() { echo "PASS $*"; }
fail() { echo "FAIL $*"; failures=$((failures + 1)); }

# Every regular file of the package, with mode and owner: nothing missing, nothing extra.
dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { print $1, $2, $6 }' | sort -k3 > "$work/files"
sort -k3 > "$work/expected" <<LIST
-rwxr-xr-x root/root ./usr/bin/tarsel-miner
-rw-r--r-- root/root ./usr/share/applications/$id.desktop
-rw-r--r-- root/root ./usr/share/icons/hicolor/32x32/apps/$id.png
-rw-r--r-- root/root ./usr/share/icons/hicolor/128x128/apps/$id.png
-rw-r--r-- root/root ./usr/share/icons/hicolor/256x256/apps/$id.png
-rw-r--r-- root/root ./usr/share/metainfo/$id.metainfo.xml
LIST
if diff -u "$work/expected" "$work/files"; then pass "package files"; else fail "package files differ (above)"; fi

field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = tarsel-miner ] && pass "Package" || fail "Package is '$(field Package)'"
[ "$(field Version)" = 1.0.0 ] && pass "Version" || fail "Version is '$(field Version)'"
[ "$(field Architecture)" = amd64 ] && pass "Architecture" || fail "Architecture is '$(field Architecture)'"
[ -n "$(field Maintainer)" ] && pass "Maintainer: $(field Maintainer)" || fail "no Maintainer"
[ -n "$(field Description)" ] && pass "Description" || fail "no Description"
depends=$(field Depends)
echo "Depends: $depends"
# The libraries the program links must appear, with versions from their shlibs/symbols files.
for pkg in libc6 libstdc++6 libgtk-3-0 libwebkit2gtk-4.1-0 libsecret-1-0 libbrotli1 libglib2.0-0; do
  if grep -Eq "(^|, )${pkg//+/\\+} \(>= [^)]+\)" <<<"$depends"; then pass "depends on $pkg"; else fail "no versioned dependency on $pkg"; fi
done

dpkg-deb -x "$deb" "$work/root"
root=$work/root
for entry in "32x32.png 32x32" "128x128.png 128x128" "128x128@2x.png 256x256"; do
  set -- $entry
  if cmp -s "$src/icons/$1" "$root/usr/share/icons/hicolor/$2/apps/$id.png"; then
    pass "icon $2 is icons/$1"
  else
    fail "icon $2 is not icons/$1"
  fi
done
program=$root/usr/bin/tarsel-miner
if readelf -h "$program" | grep -q 'X86-64' && ! readelf -S "$program" | grep -q '\.symtab'; then
  pass "program is a stripped x86-64 ELF"
else
  fail "program is not a stripped x86-64 ELF"
fi

desktop=$root/usr/share/applications/$id.desktop
if out=$(desktop-file-validate "$desktop" 2>&1) && [ -z "$out" ]; then
  pass "desktop-file-validate clean"
else
  fail "desktop-file-validate: $out"
fi
# The entry names the program, icon and window class of the application id.
for line in "Exec=tarsel-miner" "Icon=$id" "StartupWMClass=$id" "Type=Application"; do
  grep -qxF "$line" "$desktop" && pass "desktop entry has $line" || fail "desktop entry lacks $line"
done
for lang in it de fr; do
  grep -q "^Comment\[$lang\]=." "$desktop" && pass "Comment[$lang]" || fail "no Comment[$lang]"
done

metainfo=$root/usr/share/metainfo/$id.metainfo.xml
if out=$(appstreamcli validate --no-net --pedantic "$metainfo" 2>&1); then
  pass "appstreamcli validate: $out"
else
  fail "appstreamcli validate: $out"
fi
# The metainfo and the desktop entry together, as a software centre reads the installed tree.
if out=$(appstreamcli validate-tree --no-net --pedantic "$root" 2>&1); then
  pass "appstreamcli validate-tree: $out"
else
  fail "appstreamcli validate-tree: $out"
fi
grep -q "<launchable type=\"desktop-id\">$id.desktop</launchable>" "$metainfo" && pass "launchable" || fail "no launchable $id.desktop"
grep -q "<id>$id</id>" "$metainfo" && pass "component id" || fail "component id is not $id"
for lang in it de fr; do
  grep -q "<summary xml:lang=\"$lang\">" "$metainfo" && grep -q "<p xml:lang=\"$lang\">" "$metainfo" \
    && pass "summary and description in $lang" || fail "no summary or description in $lang"
done

[ "$failures" -eq 0 ] || { echo "$failures check(s) failed"; exit 1; }
echo "all package checks passed"
