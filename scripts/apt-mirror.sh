# Sourced by the scripts that fetch Debian packages outside apt's own state:
# prints the mirror this machine's apt already uses, so that no package host
# is ever written into the repository.
apt_mirror() {
  local uri=""
  if [[ -f /etc/apt/sources.list.d/debian.sources ]]; then
    uri=$(awk '/^URIs:/ {print $2; exit}' /etc/apt/sources.list.d/debian.sources)
  fi
  if [[ -z "$uri" && -f /etc/apt/sources.list ]]; then
    uri=$(awk '$1 == "deb" {for (i = 2; i <= NF; i++) if ($i ~ /^[a-z]+:\/\//) {print $i; exit}}' /etc/apt/sources.list)
  fi
  [[ -n "$uri" ]] || { echo "no apt mirror found in this machine's apt configuration" >&2; return 1; }
  echo "$uri"
}
