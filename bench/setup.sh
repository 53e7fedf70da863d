# shellcheck shell=bash
# Sourced by bench/run.sh and bench/profile.sh, in the repository's root: what the benchmark
# measures with and against. Each function ends the script on failure; everything it starts
# is stopped by its process id, and its temporary directory removed, when the script exits.
#
# envhatch is measured in pairs, each program against a floor linked the same way:
#   debian  envhatch (build-bench/, Debian's shared libcurl)  ÷ floor (Debian's libcurl)
#   static  envhatch-static (build-release/, the release preset: fully static) ÷ floor-static
#           (fully static, with the release build's libcurl, OpenSSL, nghttp2 and C library)
# A program given with --envhatch joins the pair of its linking: static when it has no
# program interpreter.
#
#   bench_set_pairs LIST        the pairs to measure (debian,static by default)
#   bench_envhatches            builds the pairs' envhatches when `envhatches` (NAME=PATH
#                               items) is empty; checks them and gives each its floor
#                               (`envhatches` becomes NAME=FLOOR=PATH items)
#   bench_start                 the floors, the answers, certificates and nginx: sets tmp,
#                               floors (NAME=PATH items), ca, port and access_log
#   bench_start_relay           the delay relay in front of nginx, after its self-check:
#                               sets relay_port
#
# The static pair needs the release build's libraries: the prefix in ENVHATCH_DEPS_PREFIX
# when that is set, else the one scripts/deps/build-libraries.sh amd64 prints, which builds
# them the first time (half an hour or more).

python=/usr/bin/python3  # Debian's, which has python3-hvac
token=bench-made-up-token
envhatches=()
floors=()
pairs=(debian static)
deps_prefix=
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

bench_set_pairs() {
  local pair
  IFS=, read -r -a pairs <<<"$1"
  [ "${#pairs[@]}" -gt 0 ] || { echo "bench: --pairs needs debian, static or both" >&2; exit 2; }
  for pair in "${pairs[@]}"; do
    case $pair in
      debian | static) ;;
      *) echo "bench: unknown pair '$pair' (debian, static)" >&2; exit 2 ;;
    esac
  done
}

bench_has_pair() {
  local pair
  for pair in "${pairs[@]}"; do [ "$pair" != "$1" ] || return 0; done
  return 1
}

# The pair of a program: static without a program interpreter, debian with one.
bench_pair_of() {
  if readelf -lW "$1" | grep -q INTERP; then echo debian; else echo static; fi
}

bench_floor_of() {
  case $1 in
    debian) echo floor ;;
    static) echo floor-static ;;
  esac
}

# The release build's libraries (once a run): ENVHATCH_DEPS_PREFIX, or the dependency script's.
bench_deps_prefix() {
  [ -z "$deps_prefix" ] || return 0
  scripts/bootstrap.sh release >&2
  if [ -n "${ENVHATCH_DEPS_PREFIX-}" ]; then
    deps_prefix=$ENVHATCH_DEPS_PREFIX
  else
    deps_prefix=$(scripts/deps/build-libraries.sh amd64)
  fi
  [ -f "$deps_prefix/lib/pkgconfig/libcurl.pc" ] || {
    echo "bench: no libcurl.pc in the release build's libraries ($deps_prefix)" >&2
    exit 1
  }
}

# The release preset's program in build-release/, as scripts/release.sh configures it (afresh
# when the libraries' prefix changed); only the program is built.
bench_build_release() {
  local fresh=()
  bench_deps_prefix
  echo "bench: building the static envhatch (the release preset, build-release)" >&2
  if [ "$(cat build-release/.deps-prefix 2>/dev/null)" != "$deps_prefix" ]; then fresh=(--fresh); fi
  ENVHATCH_DEPS_PREFIX=$deps_prefix cmake --preset release "${fresh[@]}" >/dev/null
  echo "$deps_prefix" >build-release/.deps-prefix
  cmake --build --preset release --target envhatch >&2
}

bench_envhatches() {
  local item name path pair paired=()
  if [ "${#envhatches[@]}" -eq 0 ]; then
    if bench_has_pair debian; then
      echo "bench: building envhatch (scripts/build.sh build-bench, without the tests)" >&2
      scripts/build.sh build-bench -DBUILD_TESTING=OFF >&2
      envhatches+=("envhatch=$PWD/build-bench/envhatch")
    fi
    if bench_has_pair static; then
      bench_build_release
      envhatches+=("envhatch-static=$PWD/build-release/envhatch")
    fi
  fi
  for item in "${envhatches[@]}"; do
    name=${item%%=*}
    path=${item#*=}
    [ -x "$path" ] || { echo "bench: $path is not an executable" >&2; exit 2; }
    pair=$(bench_pair_of "$path")
    bench_has_pair "$pair" || {
      echo "bench: $name is of the $pair pair, which --pairs leaves out" >&2
      exit 2
    }
    paired+=("$name=$(bench_floor_of "$pair")=$path")
  done
  envhatches=("${paired[@]}")
}

# Builds the floor of each pair that an envhatch is in, linked that envhatch's way; the
# static one with the flags of cmake/StaticLinking.cmake and the release preset, but its symbols
# kept for callgrind_annotate (they are not loaded: a run maps the same pages either way).
bench_build_floors() {
  local item wanted=" "
  for item in "${envhatches[@]}"; do
    item=${item#*=}
    wanted+="${item%%=*} "
  done
  if [[ $wanted == *" floor "* ]]; then
    echo "bench: building the floor (Debian's libcurl)" >&2
    # shellcheck disable=SC2046  # pkg-config prints separate words
    cc -O2 -o "$tmp/floor" bench/floor.c $(pkg-config --cflags --libs libcurl)
    floors+=("floor=$tmp/floor")
  fi
  if [[ $wanted == *" floor-static "* ]]; then
    bench_deps_prefix
    echo "bench: building the static floor (the release build's libraries)" >&2
    local libs
    libs=$(PKG_CONFIG_PATH=$deps_prefix/lib/pkgconfig PKG_CONFIG_LIBDIR=$deps_prefix/lib/pkgconfig \
      pkg-config --static --cflags --libs libcurl)
    # glibc's warning that getaddrinfo would want its shared libraries is shown only on failure.
    # shellcheck disable=SC2086  # pkg-config prints separate words
    cc -O2 -fno-pie -ffunction-sections -fdata-sections -static -no-pie -fuse-ld=gold \
      -Wl,--icf=safe -Wl,--gc-sections -o "$tmp/floor-static" bench/floor.c $libs \
      2>"$tmp/floor-static.log" || { cat "$tmp/floor-static.log" >&2; exit 1; }
    if [ "$(bench_pair_of "$tmp/floor-static")" != static ]; then
      echo "bench: the static floor is not fully static" >&2
      exit 1
    fi
    floors+=("floor-static=$tmp/floor-static")
  fi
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

  bench_build_floors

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
