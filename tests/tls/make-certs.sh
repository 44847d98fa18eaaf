#!/usr/bin/env bash
# Makes a throwaway CA and server certificates for tests and the demo:
#   ca.pem                 the CA, to be trusted through SSL_CERT_FILE
#   relay.pem relay.key    valid for localhost, 127.0.0.1 and ::1
#   other.pem other.key    valid only for other.invalid (a certificate for another host)
#   stranger.pem stranger.key  valid for localhost, but from a CA that nobody trusts
#   cnonly.pem cnonly.key  names localhost only in its subject's CN, without subjectAltName
set -euo pipefail
dir=${1:?usage: make-certs.sh DIR}
mkdir -p "$dir"
cd "$dir"
[ -f ca.pem ] && [ -f relay.pem ] && [ -f other.pem ] && [ -f stranger.pem ] && [ -f cnonly.pem ] && exit 0

openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 30 \
  -subj "/CN=Vandrel Test CA" -keyout ca.key -out ca.pem \
  -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null

issue() {
  local name=$1 san=$2 ca=${3:-ca} cn=${4:-$1}
  openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj "/CN=$cn" \
    -keyout "$name.key" -out "$name.csr" 2>/dev/null
  { [ -z "$san" ] || printf 'subjectAltName=%s\n' "$san"
    printf 'basicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n'; } > "$name.ext"
  openssl x509 -req -in "$name.csr" -CA "$ca.pem" -CAkey "$ca.key" -CAcreateserial -days 30 \
    -extfile "$name.ext" -out "$name.pem" 2>/dev/null
  rm -f "$name.csr" "$name.ext"
}
issue relay "DNS:localhost,IP:127.0.0.1,IP:::1"
issue other "DNS:other.invalid"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 30 \
  -subj "/CN=Unknown Test CA" -keyout stranger-ca.key -out stranger-ca.pem \
  -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null
issue stranger "DNS:localhost,IP:127.0.0.1,IP:::1" stranger-ca
issue cnonly "" ca localhost
