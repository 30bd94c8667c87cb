#!/usr/bin/env bash
# Runs a command where https://127.0.0.1 can be served with a certificate it trusts: in a
# private network namespace with only its loopback device up, and a private mount
# namespace whose /etc/ssl/certs (where libcurl looks) holds only a certificate authority
# made here. The server's certificate for 127.0.0.1 and its key are named by
# QUILM_TEST_HTTPS_CERT and QUILM_TEST_HTTPS_KEY. Where the machine permits no such
# namespaces, the command runs without them and without those names, and its HTTPS tests
# say they were skipped.
#
#   tests/updater/private-https.sh COMMAND [ARGS...]
set -uo pipefail
if [[ -z "${QUILM_PRIVATE_HTTPS:-}" ]]; then
  if unshare --net --mount true 2>/dev/null; then
    exec unshare --net --mount env QUILM_PRIVATE_HTTPS=1 bash "$0" "$@"
  fi
  echo "private-https.sh: unshare --net --mount is not permitted here; running without a test CA" >&2
  exec "$@"
fi
ip link set lo up || { echo "private-https.sh: cannot bring up the loopback device" >&2; exit 1; }
work="$(mktemp -d "${TMPDIR:-/tmp}/quilm-https.XXXXXX")" || exit 1
trap 'rm -rf "$work"' EXIT
make_key() { openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "$@"; }
{
  make_key -x509 -keyout "$work/ca.key" -out "$work/ca.pem" -days 2 -subj "/CN=Quilm test CA" &&
    make_key -keyout "$work/server.key" -out "$work/server.csr" -subj "/CN=127.0.0.1" &&
    printf 'subjectAltName=IP:127.0.0.1\n' >"$work/server.ext" &&
    openssl x509 -req -in "$work/server.csr" -CA "$work/ca.pem" -CAkey "$work/ca.key" \
      -CAcreateserial -out "$work/server.pem" -days 2 -extfile "$work/server.ext" &&
    mkdir "$work/certs" && cp "$work/ca.pem" "$work/certs/ca-certificates.crt" &&
    openssl rehash "$work/certs"
} >/dev/null 2>&1 || { echo "private-https.sh: cannot make the test certificates" >&2; exit 1; }
mount --bind "$work/certs" /etc/ssl/certs ||
  { echo "private-https.sh: cannot bind /etc/ssl/certs" >&2; exit 1; }
QUILM_TEST_HTTPS_CERT="$work/server.pem" QUILM_TEST_HTTPS_KEY="$work/server.key" "$@"
