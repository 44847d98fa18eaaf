#!/usr/bin/env bash
# Makes a throwaway CA and server certificates for tests and the demo:
#   ca.pem                 the CA, to be trusted through SSL_CERT_FILE
#   relay.pem relay.key    valid for localhost, 127.0.0.1 and ::1
#   other.pem other.key    valid only for other.invalid (a certificate for another host)
#   stranger.pem stranger.key  valid for localhost, but from a CA that nobody trusts
#   cnonly.pem cnonly.key  names localhost only in its subject's CN, without subjectAltName
#   intermediate-ca.pem    a CA issued by ca.pem
#   chained.pem chained.key  valid for localhost, issued by intermediate-ca.pem (which it does
#                          not carry: the client must find the intermediate itself)
#   distrusted-ca.pem      a CA for tests that distrust it explicitly
#   distrusted.pem distrusted.key  valid for localhost, from distrusted-ca.pem
set -euo pipefail
dir=${1:?usage: make-certs.sh DIR}
mkdir -p "$dir"
cd "$dir"
made=(ca.pem relay.pem other.pem stranger.pem cnonly.pem chained.pem distrusted.pem)
all_made=1
for f in "${made[@]}"; do [ -f "$f" ] || all_made=0; done
[ "$all_made" = 1 ] && exit 0

root_ca() {
  local name=$1 cn=$2
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 30 \
    -subj "/CN=$cn" -keyout "$name.key" -out "$name.pem" \
    -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null
}
root_ca ca "Vandrel Test CA"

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
root_ca stranger-ca "Unknown Test CA"
issue stranger "DNS:localhost,IP:127.0.0.1,IP:::1" stranger-ca
issue cnonly "" ca localhost

openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj "/CN=Vandrel Test Intermediate CA" \
  -keyout intermediate-ca.key -out intermediate-ca.csr 2>/dev/null
printf 'basicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign,cRLSign\n' > intermediate-ca.ext
openssl x509 -req -in intermediate-ca.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 30 \
  -extfile intermediate-ca.ext -out intermediate-ca.pem 2>/dev/null
rm -f intermediate-ca.csr intermediate-ca.ext
issue chained "DNS:localhost,IP:127.0.0.1,IP:::1" intermediate-ca
root_ca distrusted-ca "Distrusted Test CA"
issue distrusted "DNS:localhost,IP:127.0.0.1,IP:::1" distrusted-ca
