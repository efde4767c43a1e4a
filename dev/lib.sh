# shellcheck shell=bash
# Sourced, not run, by every script of dev/ but itself:
#   bench         install_packages, configure_and_build, free_port
#   check         install_packages, configure_and_build, jobs,
#                 check_install_and_units
#   demo          install_packages, configure_and_build, free_port
#   engine        install_packages, jobs, free_port, apt_sources
#   fleet         install_packages
#   fuzz          configure_and_build
#   install-test  apt_sources
#   package       jobs
# and repo_root by all of them.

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

# The job count of every build and test run: DEV_JOBS when set, else one
# per processor.
if [[ -n ${DEV_JOBS-} && ! $DEV_JOBS =~ ^[1-9][0-9]*$ ]]; then
  echo "DEV_JOBS must be a positive whole number, not '$DEV_JOBS'" >&2
  exit 2
fi
jobs() { echo "${DEV_JOBS:-$(nproc 2>/dev/null || echo 2)}"; }

# The first port from $1 on where nothing answers on 127.0.0.1.
free_port() {
  local port=$1
  while (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; do
    port=$((port + 1))
  done
  echo "$port"
}

# Reads one-line (*.list) and deb822 (*.sources) files into entries of
# fields keyed in lower case, and prints each entry that passes as deb822.
# shellcheck disable=SC2016
apt_sources_awk='
function reset() { split("", field); split("", order); n = 0; key = "" }
function set(k, v) {
  k = tolower(k)
  if (!(k in field)) order[++n] = k
  field[k] = v
}
function debians_keyring(v,   i, w, c) {
  c = split(v, w, /[ \t\n]+/)
  for (i = 1; i <= c; i++)
    if (w[i] != "" && w[i] !~ /^\/.*\/debian-archive-[^\/]*$/) return 0
  return 1
}
function flush(   i, k, c, w, suites, canon) {
  if (n == 0) return
  if ((" " field["types"] " ") !~ /[ \t\n]deb[ \t\n]/ || tolower(field["enabled"]) == "no" ||
      !debians_keyring(field["signed-by"])) { reset(); return }
  c = split(field["suites"], w, /[ \t\n]+/)
  suites = ""
  for (i = 1; i <= c; i++)
    if (w[i] == codename || index(w[i], codename "-") == 1) suites = suites " " w[i]
  if (suites == "" || field["uris"] == "") { reset(); return }
  canon["types"] = "Types"; canon["uris"] = "URIs"; canon["suites"] = "Suites"
  canon["components"] = "Components"; canon["signed-by"] = "Signed-By"
  canon["architectures"] = "Architectures"
  printf "Types: %s\nURIs: %s\nSuites:%s\n", type, field["uris"], suites
  for (i = 1; i <= n; i++) {
    k = order[i]
    if (k == "types" || k == "uris" || k == "suites" || k == "enabled") continue
    printf "%s: %s\n", (k in canon) ? canon[k] : k, field[k]
  }
  print ""
  reset()
}
function one_line(line,   opts, w, c, i, k, v, suffix, names) {
  sub(/#.*/, "", line)
  if (match(line, /\[[^]]*\]/)) {
    opts = substr(line, RSTART + 1, RLENGTH - 2)
    line = substr(line, 1, RSTART - 1) " " substr(line, RSTART + RLENGTH)
  }
  sub(/^[ \t]+/, "", line)
  c = split(line, w, /[ \t]+/)
  if (c < 3) return
  reset()
  set("types", w[1]); set("uris", w[2]); set("suites", w[3])
  v = ""
  for (i = 4; i <= c; i++) if (w[i] != "") v = v (v == "" ? "" : " ") w[i]
  set("components", v)
  # Option names whose deb822 field is spelt otherwise; lists use spaces.
  names["arch"] = "architectures"; names["lang"] = "languages"; names["target"] = "targets"
  c = split(opts, w, /[ \t]+/)
  for (i = 1; i <= c; i++) {
    if (!match(w[i], /[+-]?=/)) continue
    k = substr(w[i], 1, RSTART - 1); v = substr(w[i], RSTART + RLENGTH)
    suffix = RLENGTH == 2 ? (substr(w[i], RSTART, 1) == "+" ? "-add" : "-remove") : ""
    gsub(/,/, " ", v)
    set(((k in names) ? names[k] : k) suffix, v)
  }
  flush()
}
FNR == 1 { flush(); deb822 = FILENAME ~ /\.sources$/ }
!deb822 { if ($0 !~ /^[ \t]*(#|$)/) one_line($0); next }
/^#/ { next }
/^[ \t]*$/ { flush(); next }
/^[ \t]/ { if (key != "") field[key] = field[key] "\n" $0; next }
{
  i = index($0, ":")
  if (i == 0) next
  v = substr($0, i + 1); sub(/^[ \t]+/, "", v); sub(/[ \t]+$/, "", v)
  set(substr($0, 1, i - 1), v); key = tolower(substr($0, 1, i - 1))
}
END { flush() }
'

# apt_sources TYPE [CODENAME]: the machine's own Debian archives for
# CODENAME (default: the machine's release) and its -updates, -security and
# other suites, as deb822 stanzas of TYPE (deb or deb-src), so that nothing
# here names a mirror. Read from apt's source list and parts (one-line and
# deb822 files alike); an entry counts as Debian's when it is signed by the
# Debian archive keyring or names no keyring, and disabled entries and
# other suites are left out. Fails, saying so, when none is left.
apt_sources() {
  local type=$1 codename=${2-} list=/etc/apt/sources.list parts=/etc/apt/sources.list.d
  if [ -z "$codename" ]; then
    codename=$(. /etc/os-release && echo "${VERSION_CODENAME-}")
  fi
  eval "$(apt-config shell list Dir::Etc::SourceList/f parts Dir::Etc::SourceParts/d 2>/dev/null)"
  local lists=() out
  [ ! -f "$list" ] || lists+=("$list")
  local f
  for f in "${parts%/}"/*.list "${parts%/}"/*.sources; do
    [ ! -f "$f" ] || lists+=("$f")
  done
  out=$([ "${#lists[@]}" -eq 0 ] ||
    awk -v type="$type" -v codename="$codename" "$apt_sources_awk" "${lists[@]}")
  if [ -z "$out" ]; then
    echo "no Debian $codename archive in the machine's apt sources ($list, ${parts%/}/)" >&2
    return 1
  fi
  printf '%s\n' "$out"
}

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
