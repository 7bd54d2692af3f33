# Debian systems of a named release in a folder (debootstrap, minbase), made from the Debian
# archive this machine's apt sources name, and commands run inside them. Needs root.
# The mounts a command needs (/proc, /dev, folders shared with it) are made in a mount namespace
# of the command's own: they end with it, however it ends, and are never seen outside.
# Source it; every function reports on standard error.

# Prints "URI SUITE" for each Debian source in this machine's apt configuration (one-line .list
# files and deb822 .sources files, the ones apt itself reads).
kesmira_apt_sources() {
  local f
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [ -f "$f" ] || continue
    sed -e 's/#.*//' "$f" | awk '$1 == "deb" {
      i = 2
      if ($i ~ /^\[/) { while (i <= NF && $i !~ /\]$/) i++; i++ }
      if (i + 1 <= NF) print $i, $(i + 1)
    }'
  done
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] || continue
    awk 'function flush(   n, m, i, j, u, s) {
           if (types ~ /(^| )deb( |$)/ && enabled != "no") {
             n = split(uris, u, " "); m = split(suites, s, " ")
             for (i = 1; i <= n; i++) for (j = 1; j <= m; j++) print u[i], s[j]
           }
           types = uris = suites = enabled = ""
         }
         /^[ \t]*#/ { next }
         /^[ \t]*$/ { flush(); next }
         tolower($1) == "types:"   { $1 = ""; types = $0 }
         tolower($1) == "uris:"    { $1 = ""; uris = $0 }
         tolower($1) == "suites:"  { $1 = ""; suites = $0 }
         tolower($1) == "enabled:" { enabled = tolower($2) }
         END { flush() }' "$f"
  done
}

# Sets KESMIRA_MIRROR and KESMIRA_SECURITY_MIRROR: the archives that serve this machine's own
# release and its security updates. Another release is fetched from the same archives.
kesmira_debian_mirrors() {
  local codename
  codename=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
  [ -n "$codename" ] || { echo "debian-root: this system names no release in /etc/os-release" >&2; return 1; }
  KESMIRA_MIRROR=$(kesmira_apt_sources | awk -v s="$codename" '$2 == s {print $1; exit}')
  KESMIRA_SECURITY_MIRROR=$(kesmira_apt_sources | awk -v s="$codename-security" '$2 == s {print $1; exit}')
  [ -n "$KESMIRA_MIRROR" ] || { echo "debian-root: no apt source serves $codename" >&2; return 1; }
}

# True when something is mounted on DIR or below it (then it must not be deleted).
kesmira_has_mounts() {
  local dir
  dir=$(realpath -m "$1")
  awk -v d="$dir" '$2 == d || index($2, d "/") == 1 {found = 1} END {exit !found}' /proc/self/mounts
}

# Deletes a root folder made here, refusing if anything is mounted in it.
kesmira_remove_root() {
  [ -e "$1" ] || return 0
  if kesmira_has_mounts "$1"; then
    echo "debian-root: $1 has mounts; not deleting it" >&2
    return 1
  fi
  rm -rf --one-file-system "$1"
}

# kesmira_debootstrap RELEASE DIR: a minbase system of RELEASE in DIR, its apt sources naming the
# release, its updates and its security archive; services are never started in it. Made beside
# DIR and moved into place once whole, so an interrupted run leaves nothing that looks finished.
kesmira_debootstrap() {
  local release=$1 dir=$2 partial="$2.partial"
  kesmira_debian_mirrors || return 1
  kesmira_remove_root "$partial" || return 1
  mkdir -p "$(dirname "$dir")"
  echo "debian-root: making a $release system in $dir" >&2
  # debootstrap mounts /proc and /sys in the new root; in a namespace of its own they cannot stay
  # behind when it fails.
  if ! unshare --mount --propagation private -- \
       debootstrap --variant=minbase --components=main "$release" "$partial" "$KESMIRA_MIRROR" > "$partial.log" 2>&1; then
    echo "debian-root: debootstrap $release failed:" >&2
    tail -15 "$partial.log" >&2
    return 1
  fi
  rm -f "$partial.log"
  {
    echo "deb $KESMIRA_MIRROR $release main"
    echo "deb $KESMIRA_MIRROR $release-updates main"
    [ -z "$KESMIRA_SECURITY_MIRROR" ] || echo "deb $KESMIRA_SECURITY_MIRROR $release-security main"
  } > "$partial/etc/apt/sources.list"
  printf '#!/bin/sh\nexit 101\n' > "$partial/usr/sbin/policy-rc.d"
  chmod 755 "$partial/usr/sbin/policy-rc.d"
  mv "$partial" "$dir"
}

# kesmira_in_root DIR [--net] [--bind HOST_DIR ROOT_DIR]... -- COMMAND [ARG...]
# Runs COMMAND (a program inside DIR, with its arguments) chrooted into DIR with /proc and /dev,
# and each HOST_DIR at ROOT_DIR. --net: in a network namespace of its own, loopback only.
kesmira_in_root() {
  local dir=$1 net=() loopback=0
  shift
  if [ "${1:-}" = --net ]; then net=(--net); loopback=1; shift; fi
  # shellcheck disable=SC2016  # the script is for the inner shell
  unshare --mount --propagation private "${net[@]}" -- bash -c '
    set -euo pipefail
    dir=$1 loopback=$2; shift 2
    mounted=()
    cleanup() {
      local i
      for ((i = ${#mounted[@]} - 1; i >= 0; i--)); do umount -R "${mounted[i]}" 2>/dev/null || true; done
    }
    trap cleanup EXIT
    mount_at() { mkdir -p "$2"; mount "${@:3}" "$1" "$2"; mounted+=("$2"); }
    mount_at proc "$dir/proc" -t proc
    mount_at /dev "$dir/dev" --rbind
    while [ "$1" = --bind ]; do mount_at "$2" "$dir$3" --bind; shift 3; done
    [ "$1" = -- ] && shift
    if [ "$loopback" = 1 ]; then ip link set lo up; fi
    status=0
    chroot "$dir" "$@" || status=$?
    exit "$status"
  ' kesmira-root "$dir" "$loopback" "$@"
}
