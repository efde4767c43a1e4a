# Shared by ./dev/check and ./dev/demo. Sourced, not run.

repo_root() { cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd; }

as_root() {
  if [ "$(id -u)" -eq 0 ]; then
    "$@"
  else
    sudo "$@"
  fi
}

# Installs whichever packages of dev/packages.txt are missing: one
# `apt-get update`, then one install, and nothing at all when none is missing.
install_packages() {
  local root missing=()
  root=$(repo_root)
  while read -r pkg; do
    case "$pkg" in ''|'#'*) continue ;; esac
    if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed'; then
      missing+=("$pkg")
    fi
  done < "$root/dev/packages.txt"
  if [ "${#missing[@]}" -gt 0 ]; then
    echo "Installing: ${missing[*]}"
    as_root apt-get update
    as_root env DEBIAN_FRONTEND=noninteractive \
      apt-get install -y --no-install-recommends "${missing[@]}"
  fi
}

jobs() { nproc 2>/dev/null || echo 2; }

# configure_and_build DIR [cmake options...]
configure_and_build() {
  local dir=$1
  shift
  cmake -S "$(repo_root)" -B "$dir" -G Ninja "$@" >/dev/null
  cmake --build "$dir" -j "$(jobs)"
}

# check_install_and_units BUILD_DIR: installs the build into a scratch
# prefix, checks the systemd units against the installed binary with
# systemd-analyze (any complaint fails) and the tmpfiles.d snippet with
# systemd-tmpfiles; either check is skipped where its tool is missing.
check_install_and_units() {
  local build=$1 stage out status=0 units
  units=$(repo_root)/contrib/systemd
  stage=$(mktemp -d)
  cmake --install "$build" --prefix "$stage/usr/local" >/dev/null
  if [ ! -x "$stage/usr/local/bin/tarnvik" ]; then
    echo "cmake --install put no bin/tarnvik into the prefix" >&2
    status=1
  fi
  if [ "$status" -eq 0 ] && command -v systemd-analyze >/dev/null; then
    mkdir -p "$stage/units" "$stage/man/man1"
    local docs=cat
    # verify runs man for Documentation=man:tarnvik(1).
    if command -v scdoc >/dev/null; then
      scdoc <"$(repo_root)/contrib/man/tarnvik.1.scd" >"$stage/man/man1/tarnvik.1"
    else
      echo "scdoc not installed: the man page is left out of the unit check"
      docs="sed /^Documentation=/d"
    fi
    sed "s|/usr/bin/tarnvik|$stage/usr/local/bin/tarnvik|" \
      "$units/tarnvik.service" | $docs >"$stage/units/tarnvik.service"
    cp "$units/tarnvik.timer" "$stage/units/"
    if ! out=$(MANPATH=$stage/man systemd-analyze verify \
      "$stage/units/tarnvik.service" "$stage/units/tarnvik.timer" 2>&1) ||
      [ -n "$out" ]; then
      echo "$out" >&2
      status=1
    fi
  elif [ "$status" -eq 0 ]; then
    echo "systemd-analyze not installed: unit files not checked"
  fi
  if [ "$status" -eq 0 ] && command -v systemd-tmpfiles >/dev/null; then
    # An old backup and an old log go, a fresh one of each stays.
    local backup=$stage/root/var/lib/tarnvik/backup log=$stage/root/var/log/tarnvik
    mkdir -p "$backup" "$log"
    touch -d '40 days ago' "$backup/alerts.yml.old" "$log/tarnvik.log.old"
    touch "$backup/alerts.yml.new" "$log/tarnvik.log.today"
    if ! systemd-tmpfiles --create --clean --root "$stage/root" \
      "$units/tarnvik-tmpfiles.conf" ||
      [ -e "$backup/alerts.yml.old" ] || [ -e "$log/tarnvik.log.old" ] ||
      [ ! -e "$backup/alerts.yml.new" ] || [ ! -e "$log/tarnvik.log.today" ]; then
      echo "contrib/systemd/tarnvik-tmpfiles.conf does not age out as meant" >&2
      status=1
    fi
  elif [ "$status" -eq 0 ]; then
    echo "systemd-tmpfiles not installed: tmpfiles.d snippet not checked"
  fi
  rm -rf "$stage"
  return "$status"
}
