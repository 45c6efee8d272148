#!/bin/sh
# Makes the certificates of the HTTPS tests with the openssl command line, new each time: a test
# CA that the tests trust for themselves only, a second CA that nobody trusts, and one server
# certificate for each way a server can be right or wrong. Runs on Linux, also for the tests that
# run under Wine. All server certificates share one key; none of it is for use elsewhere. TestCa
# (testca.h) makes its folder with this script too, and issues more from the CA's key.
#   tlscertificates.sh FOLDER     writes FOLDER/<name>.pem, FOLDER/server.key and FOLDER/ca.key
# The names, and what each certificate says about 127.0.0.1 and localhost:
#   ca                the CA the tests trust
#   good              issued by ca for DNS localhost and IP 127.0.0.1 and ::1
#   expired           the same, valid for one day in 2020
#   otherhost         issued by ca for DNS other.example only
#   selfsigned        signed by its own key, for localhost and 127.0.0.1
#   untrusted         issued for localhost and 127.0.0.1 by the CA nobody trusts
#   cnonly            no subject alternative names; common name localhost
#   cnonly-address    no subject alternative names; common name 127.0.0.1
#   cn-beside-other   common name localhost, alternative name other.example only
#   address-as-dns    an alternative DNS name "127.0.0.1", no IP entry
set -eu

out=${1:?usage: tlscertificates.sh FOLDER}
mkdir -p "$out"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

key() { openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out "$1" 2>/dev/null; }

# A CA: self-signed, allowed to issue server certificates.
make_ca() {
    name=$1
    key "$work/$name.key"
    openssl req -x509 -new -key "$work/$name.key" -subj "/CN=Velmora test $name" -days 30 \
        -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" \
        -out "$work/$name.pem" 2>/dev/null
}

# A server certificate: NAME ISSUER COMMON_NAME [SUBJECT_ALT_NAME] [START END], issued with the
# shared key; ISSUER "self" signs it with that key. Without START and END, valid from now for 30
# days.
make_server() {
    name=$1 issuer=$2 cn=$3 san=${4:-} start=${5:-} end=${6:-}
    {
        echo "basicConstraints=critical,CA:FALSE"
        echo "keyUsage=critical,digitalSignature,keyEncipherment"
        echo "extendedKeyUsage=serverAuth"
        [ -z "$san" ] || echo "subjectAltName=$san"
    } >"$work/$name.ext"
    openssl req -new -key "$work/server.key" -subj "/CN=$cn" -out "$work/$name.csr" 2>/dev/null
    if [ "$issuer" = self ]; then
        openssl x509 -req -in "$work/$name.csr" -signkey "$work/server.key" -days 30 \
            -extfile "$work/$name.ext" -out "$work/$name.pem" 2>/dev/null
    elif [ -z "$start" ]; then
        openssl x509 -req -in "$work/$name.csr" -CA "$work/$issuer.pem" \
            -CAkey "$work/$issuer.key" -CAcreateserial -days 30 \
            -extfile "$work/$name.ext" -out "$work/$name.pem" 2>/dev/null
    else
        # openssl x509 cannot date a certificate in the past; openssl ca can.
        mkdir -p "$work/db"
        : >"$work/db/index.txt"
        cat >"$work/ca.cnf" <<EOF
[ca]
default_ca = test
[test]
database = $work/db/index.txt
new_certs_dir = $work/db
serial = $work/db/serial
default_md = sha256
policy = anything
unique_subject = no
[anything]
commonName = supplied
EOF
        openssl rand -hex 8 >"$work/db/serial"
        openssl ca -batch -config "$work/ca.cnf" -cert "$work/$issuer.pem" \
            -keyfile "$work/$issuer.key" -in "$work/$name.csr" -startdate "$start" \
            -enddate "$end" -extfile "$work/$name.ext" -notext -out "$work/$name.pem" 2>/dev/null
    fi
}

key "$work/server.key"
make_ca ca
make_ca nobodys-ca

local_names="DNS:localhost,IP:127.0.0.1,IP:::1"
make_server good ca localhost "$local_names"
make_server expired ca localhost "$local_names" 20200101000000Z 20200102000000Z
make_server otherhost ca other.example "DNS:other.example"
make_server selfsigned self localhost "DNS:localhost,IP:127.0.0.1"
make_server untrusted nobodys-ca localhost "DNS:localhost,IP:127.0.0.1"
make_server cnonly ca localhost
make_server cnonly-address ca 127.0.0.1
make_server cn-beside-other ca localhost "DNS:other.example"
make_server address-as-dns ca localhost "DNS:127.0.0.1"

for name in ca good expired otherhost selfsigned untrusted cnonly cnonly-address \
    cn-beside-other address-as-dns; do
    cp "$work/$name.pem" "$out/$name.pem"
done
# Keys are the owner's alone, as a server wants its own.
for key in server ca; do
    cp "$work/$key.key" "$out/$key.key"
    chmod 600 "$out/$key.key"
done
