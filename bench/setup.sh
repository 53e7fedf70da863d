# shellcheck shell=bash
# Sourced by bench/run.sh and bench/profile.sh, in the repository's root: what the benchmark
# measures with and against. Each function ends the script on failure; everything it starts
# is stopped by its process id, and its temporary directory removed, when the script exits.
#
#   bench_envhatches            builds envhatch (RelWithDebInfo, no tests) into build-bench/
#                               when `envhatches` (NAME=PATH items) is empty; checks them
#   bench_start                 the floor, the answers, certificates and nginx: sets tmp,
#                               floor, ca, port and access_log
#   bench_start_relay           the delay relay in front of nginx, after its self-check:
#                               sets relay_port

python=/usr/bin/python3  # Debian's, which has python3-hvac
token=bench-made-up-token
envhatches=()
tmp=
nginx_pid=
relay_pid=

bench_stop() {
  local pid
  for pid in $relay_pid $nginx_pid; do
    kill -TERM "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  [ -z "$tmp" ] || rm -rf "$tmp"
}

bench_envhatches() {
  local item
  if [ "${#envhatches[@]}" -eq 0 ]; then
    echo "bench: building envhatch (scripts/build.sh build-bench, without the tests)" >&2
    scripts/build.sh build-bench -DBUILD_TESTING=OFF >&2
    envhatches=("envhatch=$PWD/build-bench/envhatch")
  fi
  for item in "${envhatches[@]}"; do
    [ -x "${item#*=}" ] || { echo "bench: ${item#*=} is not an executable" >&2; exit 2; }
  done
}

# Adds NAME=PATH (from --envhatch) to envhatches, PATH made absolute.
bench_add_envhatch() {
  case "$1" in
    ?*=?*) envhatches+=("${1%%=*}=$(realpath "${1#*=}")") ;;
    *) echo "bench: --envhatch takes NAME=PATH" >&2; exit 2 ;;
  esac
}

bench_free_port() {
  "$python" -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0))
print(s.getsockname()[1])'
}

# Waits (5 s at most) until something accepts connections on 127.0.0.1:$1 while $2 runs.
bench_wait_for_port() {
  for _ in $(seq 100); do
    kill -0 "$2" 2>/dev/null || return 1
    if (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; then return 0; fi
    sleep 0.05
  done
  return 1
}

bench_write_nginx_conf() {
  local user=
  [ "$(id -u)" -ne 0 ] || user="user root;"
  cat >"$prefix/nginx.conf" <<EOF
$user
daemon off;
worker_processes 1;
pid $prefix/nginx.pid;
error_log $prefix/error.log warn;
events { worker_connections 1024; }
http {
    client_body_temp_path $prefix/client_body;
    proxy_temp_path $prefix/proxy;
    fastcgi_temp_path $prefix/fastcgi;
    uwsgi_temp_path $prefix/uwsgi;
    scgi_temp_path $prefix/scgi;
    log_format bench '\$connection \$connection_requests \$status \$server_protocol \$request';
    access_log $access_log bench;
    keepalive_requests 100000;
    server {
        listen 127.0.0.1:$port ssl http2;
        ssl_protocols TLSv1.3;
        ssl_certificate $tmp/tls/server.pem;
        ssl_certificate_key $tmp/tls/server.key;
        location /v1/ {
            if (\$http_x_vault_token != "$token") { return 403; }
            root $tmp/www;
            default_type application/json;
            try_files \$uri =404;
        }
    }
}
EOF
}

bench_start() {
  tmp=$(mktemp -d /tmp/envhatch-bench.XXXXXX)
  trap bench_stop EXIT
  trap 'exit 130' INT TERM

  echo "bench: building the floor" >&2
  floor=$tmp/floor
  # shellcheck disable=SC2046  # pkg-config prints separate words
  cc -O2 -o "$floor" bench/floor.c $(pkg-config --cflags --libs libcurl)

  "$python" bench/bench.py answers "$tmp/www"

  # A CA and a certificate for 127.0.0.1 signed by it, made for this run.
  mkdir "$tmp/tls"
  # shellcheck disable=SC2034  # used by the scripts that source this file
  ca=$tmp/tls/ca.pem
  local ec=(-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes)
  (
    cd "$tmp/tls"
    openssl req -x509 "${ec[@]}" -keyout ca.key -out ca.pem -days 2 -subj "/CN=bench CA" \
      -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign
    openssl req "${ec[@]}" -keyout server.key -out server.csr -subj "/CN=bench server"
    printf '%s\n' "subjectAltName=IP:127.0.0.1,DNS:localhost" "basicConstraints=CA:FALSE" \
      "keyUsage=critical,digitalSignature" "extendedKeyUsage=serverAuth" >server.ext
    openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 \
      -extfile server.ext -out server.pem
  ) 2>"$tmp/openssl.log" || { cat "$tmp/openssl.log" >&2; exit 1; }

  prefix=$tmp/nginx
  access_log=$prefix/access.log
  mkdir -p "$prefix/logs"
  # The port is picked free just before the start; a lost race shows as an early exit.
  local attempt
  for attempt in 1 2 3; do
    port=$(bench_free_port)
    bench_write_nginx_conf
    /usr/sbin/nginx -p "$prefix" -c "$prefix/nginx.conf" -e "$prefix/error.log" \
      </dev/null >"$prefix/output.log" 2>&1 &
    nginx_pid=$!
    if bench_wait_for_port "$port" "$nginx_pid"; then break; fi
    kill -TERM "$nginx_pid" 2>/dev/null || true
    wait "$nginx_pid" 2>/dev/null || true
    nginx_pid=
    if [ "$attempt" -eq 3 ]; then
      echo "bench: nginx did not start:" >&2
      cat "$prefix/output.log" "$prefix/error.log" >&2 2>/dev/null || true
      exit 1
    fi
  done
  echo "bench: nginx listens on 127.0.0.1:$port" >&2
}

bench_start_relay() {
  "$python" bench/delay_relay.py --self-check --delay-ms 10 >&2
  "$python" bench/delay_relay.py --target "127.0.0.1:$port" --delay-ms 10 \
    --ready-file "$tmp/relay.port" </dev/null >/dev/null &
  relay_pid=$!
  if ! bench_wait_for_file "$tmp/relay.port" "$relay_pid"; then
    echo "bench: the delay relay did not start" >&2
    exit 1
  fi
  relay_port=$(cat "$tmp/relay.port")
  echo "bench: the delay relay listens on 127.0.0.1:$relay_port" >&2
}

# Waits (5 s at most) until file $1 has content while $2 runs.
bench_wait_for_file() {
  for _ in $(seq 100); do
    kill -0 "$2" 2>/dev/null || return 1
    [ ! -s "$1" ] || return 0
    sleep 0.05
  done
  return 1
}
