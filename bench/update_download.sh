#!/usr/bin/env bash
# The updater's download and verification of a 16 MiB and a 256 MiB
# installer against `curl -o` plus `sha256sum` of the same file from the same
# loopback HTTPS server (openssl s_server -WWW), and one update check against
# two curl fetches of its documents. Builds its own release-type tree whose
# release server is that loopback server and which trusts its test authority.
# Usage: bench/update_download.sh [runs]
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${1:-3}
port=17543
top=$PWD/build/bench-update
ca=$top/ca
www=$top/www
mkdir -p "$ca" "$www/v0.4.0"
if [ ! -f "$ca/server.pem" ]; then
  (cd "$ca" &&
    openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout ca.key -out ca.pem \
      -days 3650 -subj "/CN=bench release CA" -addext basicConstraints=critical,CA:TRUE 2>/dev/null &&
    openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout server.key -out server.csr \
      -subj /CN=localhost 2>/dev/null &&
    printf 'basicConstraints=CA:FALSE\nsubjectAltName=DNS:localhost\n' >server.ext &&
    openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem -days 3650 \
      -extfile server.ext 2>/dev/null)
fi
cmake --preset release -B "$top/build" -DQZ_RELEASE_SERVER=localhost:$port -DQZ_RELEASE_CA_BUNDLE="$ca/ca.pem" >/dev/null
cmake --build "$top/build" -j 3 --target qz_bench_update_download >/dev/null
bench=$top/build/bench/qz_bench_update_download

for mib in 16 256; do
  [ -f "$www/v0.4.0/Hub-$mib.dmg" ] || head -c $((mib << 20)) /dev/urandom >"$www/v0.4.0/Hub-$mib.dmg"
done
sha16=$(sha256sum "$www/v0.4.0/Hub-16.dmg" | cut -d' ' -f1)
printf '{"version":"0.4.0"}' >"$www/latest.json"
printf '{"version":"0.4.0","platforms":{"darwin-x86_64":{"dmg":{"url":"https://localhost:%s/v0.4.0/Hub-16.dmg","sha256":"%s","size":%s}}}}' \
  $port "$sha16" $((16 << 20)) >"$www/v0.4.0/manifest.json"

(cd "$www" && exec openssl s_server -accept 127.0.0.1:$port -cert "$ca/server.pem" -key "$ca/server.key" -WWW -quiet) &
server=$!
trap 'kill $server 2>/dev/null; rm -f "$top"/out-*' EXIT
sleep 0.5

now_ms() { date +%s%3N; }
for mib in 16 256; do
  file=$www/v0.4.0/Hub-$mib.dmg
  size=$(stat -c %s "$file")
  sha=$(sha256sum "$file" | cut -d' ' -f1)
  url=https://localhost:$port/v0.4.0/Hub-$mib.dmg
  for run in $(seq "$runs"); do
    t0=$(now_ms)
    curl -sS --noproxy '*' --cacert "$ca/ca.pem" -o "$top/out-curl.dmg" "$url"
    sha256sum "$top/out-curl.dmg" >/dev/null
    t1=$(now_ms)
    ours=$("$bench" "$url" "$top/out-ours.dmg" "$size" "$sha")
    echo "$mib MiB run $run: curl+sha256sum ms=$((t1 - t0))  updater $ours"
    rm -f "$top"/out-*
  done
done

for run in $(seq "$runs"); do
  t0=$(now_ms)
  curl -sS --noproxy '*' --cacert "$ca/ca.pem" -o /dev/null "https://localhost:$port/latest.json"
  curl -sS --noproxy '*' --cacert "$ca/ca.pem" -o /dev/null "https://localhost:$port/v0.4.0/manifest.json"
  t1=$(now_ms)
  echo "check run $run: two curl fetches ms=$((t1 - t0))  updater $("$bench" check)"
done
