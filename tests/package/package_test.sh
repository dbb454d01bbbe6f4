#!/usr/bin/env bash
# Checks the Debian package that scripts/package built, then installs, reinstalls
# and removes it on this machine:
#   - exactly the expected files, no maintainer scripts, one conffile (the
#     settings file, mode 0600, every setting commented out), Depends computed
#     from the binary plus the programs it runs;
#   - the shipped binary carries the hardening the build claims (readelf): PIE,
#     full RELRO (a GNU_RELRO segment and BIND_NOW), fortified libc calls, and a
#     stack that is not executable;
#   - lintian reports no error and no warning;
#   - installed, `perform_installation --version`/`--help` and `man -w` work and
#     the program accepts the shipped settings file; an edited settings file is
#     kept by a reinstall and by `dpkg -r`, and only `dpkg -P` removes it;
#     purged, nothing of it is left;
#   - root's crontab and ~/.bashrc are the same before and after, and the
#     installation folder is neither created nor removed.
# The machine is left as found: a copy of the package that was installed before
# is saved with dpkg-repack and installed again at the end, and a settings file
# that was there is put back as it was (content, mode and owner).
# Usage: tests/package/package_test.sh PACKAGE.deb
set -euo pipefail

deb=$(realpath "$1")
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
name=$(dpkg-deb -f "$deb" Package)
version=$(dpkg-deb -f "$deb" Version)
INSTALL_FOLDER=/root/Desktop/Quorvant-system
SETTINGS_FILE=/etc/perform_installation.conf
work=$(mktemp -d)
failures=0

fail() { echo "package test: FAIL: $*" >&2; failures=$((failures + 1)); }
check_eq() {  # what expected actual
  if [ "$2" != "$3" ]; then fail "$1"$'\n'"expected: $2"$'\n'"actual:   $3"; fi
}

echo "== contents and control data of $(basename "$deb")"
expected_files="./etc/
./etc/perform_installation.conf
./usr/
./usr/sbin/
./usr/sbin/perform_installation
./usr/share/
./usr/share/doc/
./usr/share/doc/$name/
./usr/share/doc/$name/README.md
./usr/share/doc/$name/changelog.gz
./usr/share/doc/$name/copyright
./usr/share/doc/$name/examples/
./usr/share/doc/$name/examples/perform_installation.rules.yml
./usr/share/lintian/
./usr/share/lintian/overrides/
./usr/share/lintian/overrides/$name
./usr/share/man/
./usr/share/man/man8/
./usr/share/man/man8/perform_installation.8.gz"
check_eq "files in the package" "$expected_files" "$(dpkg-deb -c "$deb" | awk '{print $6}' | sort)"
# No preinst/postinst/prerm/postrm: installing and removing run nothing of ours,
# so no installation folder, crontab or ~/.bashrc can be touched by them.
mkdir "$work/control"
dpkg-deb -e "$deb" "$work/control"
check_eq "control files" "conffiles control md5sums" "$(ls "$work/control" | sort | xargs)"
check_eq "conffiles" "$SETTINGS_FILE" "$(cat "$work/control/conffiles")"
check_eq "settings file in the package" "-rw------- root/root" \
  "$(dpkg-deb -c "$deb" | awk '$6 == "./etc/perform_installation.conf" {print $1, $2}')"
# As shipped it changes nothing: every line is a comment or blank, and every
# setting is there, commented out at a value.
shipped=$(dpkg-deb --fsys-tarfile "$deb" | tar -xO ./etc/perform_installation.conf)
check_eq "uncommented lines of the shipped settings file" "" "$(grep -v -e '^#' -e '^$' <<<"$shipped" || true)"
[ "$(grep -c -E '^#[A-Z][A-Z0-9_]*=.' <<<"$shipped")" -ge 9 ] ||
  fail "the shipped settings file lists fewer than 9 settings"
depends=$(dpkg-deb -f "$deb" Depends)
for want in "ca-certificates" "sudo" "cron" "docker.io | docker-ce | docker-engine" \
  "docker-compose | docker-compose-plugin" "libc6" "libcurl4" "libarchive13" "libyaml-0-2"; do
  case ", $depends," in *", $want"[\ ,]*) ;; *) fail "Depends lacks '$want': $depends" ;; esac
done
check_eq "Recommends" "p7zip-full" "$(dpkg-deb -f "$deb" Recommends)"
dpkg-deb --fsys-tarfile "$deb" | tar -xO ./usr/share/man/man8/perform_installation.8.gz | gzip -t ||
  fail "the manual page is not a valid gzip file"

echo "== hardening of the shipped binary"
mkdir "$work/root"
dpkg-deb -x "$deb" "$work/root"
bin="$work/root/usr/sbin/perform_installation"
check_eq "ELF type" "DYN" "$(readelf -hW "$bin" | awk '$1 == "Type:" {print $2}')"
dynamic=$(readelf -dW "$bin")
grep -Eq '\(FLAGS_1\).*\bPIE\b' <<<"$dynamic" || fail "not a position-independent executable (no PIE in FLAGS_1)"
grep -Eq '\(BIND_NOW\)|\(FLAGS\).*\bBIND_NOW\b|\(FLAGS_1\).*\bNOW\b' <<<"$dynamic" ||
  fail "symbols are not bound at start (no BIND_NOW): RELRO is only partial"
segments=$(readelf -lW "$bin")
grep -q 'GNU_RELRO' <<<"$segments" || fail "no GNU_RELRO segment"
grep -E 'GNU_STACK' <<<"$segments" | grep -Eq 'RWE|\bE\b' && fail "the stack is executable"
fortified=$(readelf --dyn-syms -W "$bin" | awk '{print $8}' | grep -E '^__[a-z0-9_]+_chk(@|$)' | sed 's/@.*//' | sort -u | xargs)
[ -n "$fortified" ] || fail "no fortified libc call (__*_chk) in the binary: built without _FORTIFY_SOURCE?"
echo "fortified calls: $fortified"

echo "== lintian"
# Infos are shown but allowed; see the README for the ones this package keeps.
lintian --fail-on error,warning --info "$deb" || fail "lintian reported an error or a warning"

# dpkg refuses to start while another dpkg or apt holds its lock; wait a while.
dpkg_locked() {
  local tries=0 out
  while ! out=$($SUDO dpkg "$@" 2>&1); do
    if grep -q "lock" <<<"$out" && [ "$tries" -lt 60 ]; then
      tries=$((tries + 1))
      sleep 2
      continue
    fi
    echo "$out" >&2
    return 1
  done
}
status_of() { dpkg-query -W -f='${db:Status-Status}' "$name" 2>/dev/null || echo not-installed; }
settings_state() {
  if $SUDO test -e "$SETTINGS_FILE" || $SUDO test -L "$SETTINGS_FILE"; then
    echo "$($SUDO stat -c '%F %a %U %G' "$SETTINGS_FILE") $($SUDO cat "$SETTINGS_FILE" | sha256sum)"
  else
    echo "no settings file"
  fi
}
fingerprint() {
  { $SUDO crontab -l 2>/dev/null || echo "(no crontab)"; } | sha256sum
  { $SUDO cat /root/.bashrc 2>/dev/null || echo "(no .bashrc)"; } | sha256sum
  if $SUDO test -e "$INSTALL_FOLDER"; then echo "installation folder present"; else echo "no installation folder"; fi
}

# Other checkouts on this machine may run the same test: one at a time.
exec 9>/tmp/qvt-package-install.lock
flock 9

echo "== dpkg -i, again, dpkg -r, dpkg -P"
before=$(fingerprint)
settings_before=$(settings_state)
earlier=""
earlier_state=$(status_of)
if [ "$earlier_state" = installed ]; then
  earlier=$(dpkg-query -W -f='${Version}' "$name")
  (cd "$work" && $SUDO dpkg-repack "$name" >/dev/null)
  echo "an earlier $name $earlier is installed: saved, and installed again at the end"
fi
if [ "$settings_before" != "no settings file" ]; then
  $SUDO cp -a "$SETTINGS_FILE" "$work/settings-file"
  echo "a settings file is there: saved, and put back at the end"
fi
restore() {
  if [ "$(status_of)" != not-installed ]; then dpkg_locked -P "$name" >/dev/null || true; fi
  $SUDO rm -f "$SETTINGS_FILE"
  if [ -n "$earlier" ]; then
    dpkg_locked -i "$work"/"$name"_*.deb >/dev/null || true
    check_eq "restored earlier version" "$earlier" "$(dpkg-query -W -f='${Version}' "$name" 2>/dev/null)"
  elif [ "$earlier_state" = config-files ]; then
    # Removed but not purged before: dpkg keeps no copy to reinstall, so that
    # state is made again with this package (its version is the one recorded).
    { dpkg_locked -i "$deb" && dpkg_locked -r "$name"; } >/dev/null || true
    check_eq "restored state" config-files "$(status_of)"
  fi
  if [ -e "$work/settings-file" ]; then $SUDO cp -a "$work/settings-file" "$SETTINGS_FILE"; fi
  check_eq "settings file as it was" "$settings_before" "$(settings_state)"
  rm -rf "$work"
}
trap restore EXIT
# Start as a first installation does: no package, no settings file.
if [ "$earlier_state" != not-installed ]; then dpkg_locked -P "$name" >/dev/null || fail "dpkg -P of the earlier copy"; fi
$SUDO rm -f "$SETTINGS_FILE"

# Minimal images may tell dpkg to leave out manual pages and documents.
keep=(--path-include="/usr/share/man/man8/perform_installation.8.gz" --path-include="/usr/share/doc/$name/*")
for round in install reinstall; do
  dpkg_locked "${keep[@]}" -i "$deb" >/dev/null || { fail "dpkg -i ($round)"; break; }
  check_eq "status after $round" installed "$(status_of)"
  check_eq "--version after $round" "perform_installation $version" \
    "$(/usr/sbin/perform_installation --version | head -n 1)"
  /usr/sbin/perform_installation --help | grep -q "perform_installation(8)" || fail "--help after $round"
  check_eq "man -w after $round" /usr/share/man/man8/perform_installation.8.gz "$(man -w perform_installation)"
  # The program takes the settings file as installed (owner, mode and every line).
  check_eq "settings file after $round" "settings file: $SETTINGS_FILE (found, in use)" \
    "$(/usr/sbin/perform_installation --version | grep '^settings file: ')"
  if [ "$round" = install ]; then
    check_eq "settings file installed" "regular file 600 root root $(sha256sum <<<"$shipped")" "$(settings_state)"
    # An operator's edit, which dpkg must keep from here on.
    echo "STACK_TIME_LIMIT=1300" | $SUDO tee -a "$SETTINGS_FILE" >/dev/null
    edited=$(settings_state)
  else
    check_eq "edited settings file after $round" "$edited" "$(settings_state)"
  fi
done

dpkg_locked -r "$name" >/dev/null || fail "dpkg -r"
check_eq "status after dpkg -r" config-files "$(status_of)"
for path in /usr/sbin/perform_installation /usr/share/man/man8/perform_installation.8.gz "/usr/share/doc/$name"; do
  if [ -e "$path" ]; then fail "$path left after dpkg -r"; fi
done
check_eq "edited settings file after dpkg -r" "$edited" "$(settings_state)"
dpkg_locked -P "$name" >/dev/null || fail "dpkg -P"
check_eq "status after dpkg -P" not-installed "$(status_of)"
check_eq "settings file after dpkg -P" "no settings file" "$(settings_state)"
check_eq "crontab, ~/.bashrc and installation folder" "$before" "$(fingerprint)"

restore
trap - EXIT
if [ "$failures" -ne 0 ]; then
  echo "package test: $failures check(s) failed" >&2
  exit 1
fi
echo "package test: all checks passed"
