#!/usr/bin/env bash
# Load benchmark of the HTTP server against nginx on loopback.
#
#   bench/bench_httpd.sh [build-dir] [seconds per run]
#
# Keep-alive GET load with wrk at 8 and at 64 connections on the test server
# (8 workers, as the agent runs it) and on nginx (one worker, `return 200` of
# the same body), with the request rates and their ratio; then new TLS
# connections per second on both with the same key type (RSA 2048).  wrk and
# nginx are installed here when missing: they are not part of the test run.
# Every load run is bounded in time; both servers are stopped at the end.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
seconds=${2:-10}
server_bin="$build/tests/httpd_testserver"
[[ -x $server_bin ]] || { echo "no $server_bin: build it first" >&2; exit 1; }

need=()
command -v wrk >/dev/null || need+=(wrk)
command -v nginx >/dev/null || [[ -x /usr/sbin/nginx ]] || need+=(nginx-light)
if ((${#need[@]})); then
    apt-get update -qq >/dev/null
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${need[@]}" >/dev/null
fi
NGINX=$(command -v nginx || echo /usr/sbin/nginx)

work=$(mktemp -d)
server_pid=""
nginx_pid=""
cleanup() {
    [[ -n $server_pid ]] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null
    [[ -n $nginx_pid ]] && kill "$nginx_pid" 2>/dev/null && wait "$nginx_pid" 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT

free_port() {
    /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

# ---- servers ------------------------------------------------------------------

body='Hello from the Tarvex test server.\n'
coproc SERVER { exec "$server_bin" --parallelism 8; }
server_pid=$SERVER_PID
read -r ready plain tls <&"${SERVER[0]}"
[[ $ready == READY ]] || { echo "test server did not start" >&2; exit 1; }

openssl req -x509 -newkey rsa:2048 -sha256 -nodes -days 2 -subj /CN=localhost \
    -keyout "$work/key.pem" -out "$work/cert.pem" 2>/dev/null
nginx_plain=$(free_port)
nginx_tls=$(free_port)
cat >"$work/nginx.conf" <<EOF
worker_processes 1;
daemon off;
pid $work/nginx.pid;
error_log $work/error.log warn;
events { worker_connections 1024; }
http {
    access_log off;
    client_body_temp_path $work;
    proxy_temp_path $work;
    fastcgi_temp_path $work;
    uwsgi_temp_path $work;
    scgi_temp_path $work;
    server {
        listen 127.0.0.1:$nginx_plain;
        listen 127.0.0.1:$nginx_tls ssl;
        ssl_certificate $work/cert.pem;
        ssl_certificate_key $work/key.pem;
        ssl_session_cache off;
        ssl_session_tickets off;
        keepalive_requests 1000000;
        location / { default_type text/plain; return 200 "$body"; }
    }
}
EOF
"$NGINX" -p "$work" -c "$work/nginx.conf" &
nginx_pid=$!
for _ in $(seq 50); do
    /usr/bin/python3 -c "import socket,sys; socket.create_connection(('127.0.0.1',$nginx_plain),1)" \
        2>/dev/null && break
    sleep 0.1
done

# ---- keep-alive load ------------------------------------------------------------

# Prints "<requests/s> <errors> <non-2xx> <requests>" for one bounded wrk run.
load() {
    local url=$1 connections=$2 out
    out=$(timeout $((seconds + 30)) wrk -t2 -c"$connections" -d"${seconds}s" --timeout 10s "$url")
    local rate errors non2xx requests
    rate=$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")
    requests=$(awk '/requests in/ {print $1}' <<<"$out")
    errors=$(awk -F'[ ,]+' '/Socket errors:/ {print $4+$6+$8+$10}' <<<"$out")
    non2xx=$(awk '/Non-2xx/ {print $NF}' <<<"$out")
    echo "${rate:-0} ${errors:-0} ${non2xx:-0} ${requests:-0}"
}

echo "keep-alive GET, ${seconds} s per run, loopback"
for c in 8 64; do
    read -r ours ours_err ours_bad ours_n < <(load "http://127.0.0.1:$plain/fixed" "$c")
    read -r theirs theirs_err theirs_bad theirs_n < <(load "http://127.0.0.1:$nginx_plain/fixed" "$c")
    ratio=$(awk -v a="$ours" -v b="$theirs" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }')
    printf '%3d connections: httpd %10.0f req/s (%s requests, %s socket errors, %s non-2xx)\n' \
        "$c" "$ours" "$ours_n" "$ours_err" "$ours_bad"
    printf '                 nginx %10.0f req/s (%s requests, %s socket errors, %s non-2xx)\n' \
        "$theirs" "$theirs_n" "$theirs_err" "$theirs_bad"
    printf '                 ratio httpd/nginx %s\n' "$ratio"
done

# ---- new TLS connections ------------------------------------------------------------

# Full handshakes per second of wall time, one client, no session reuse.
tls_rate() {
    local port=$1 out
    out=$(timeout $((seconds + 30)) openssl s_time -connect "127.0.0.1:$port" -new \
        -time "$seconds" 2>/dev/null | grep 'connections in .* real seconds' | head -1)
    awk '{ printf "%.0f", ($4 > 0 ? $1 / $4 : 0) }' <<<"$out"
}
ours=$(tls_rate "$tls")
theirs=$(tls_rate "$nginx_tls")
ratio=$(awk -v a="$ours" -v b="$theirs" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }')
echo "new TLS connections (RSA 2048, one client): httpd $ours/s, nginx $theirs/s, ratio $ratio"
