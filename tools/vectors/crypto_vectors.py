#!/usr/bin/python3
"""Known-answer vectors for the crypto module and the protected streams, computed with
python3-cryptography, python3-nacl and hashlib, independently of the project's code.

Run it with the Debian python (/usr/bin/python3, which has the two packages) and paste the printed hex into the tests that pin it:
  crypto primitives   -> src/base/crypto/*_test.cpp
  CFB and AEAD streams -> src/vantik/crypto/*_test.cpp
  transcript and keys -> src/pkg/proto/wire/*_test.cpp and src/pkg/util/net (control keys)
"""
import hashlib
import struct

from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives.kdf.hkdf import HKDF
from nacl.bindings import crypto_aead_xchacha20poly1305_ietf_encrypt

TRANSCRIPT_LABEL = b"qev wire v2 crypto transcript"
CONTROL_KEY_LABEL = b"qev wire v2 aead control "
assert len(TRANSCRIPT_LABEL) == 29 and len(CONTROL_KEY_LABEL) == 25


def show(name, data):
    print(f"{name} = {data.hex()}")


def pattern(n, mul=7, add=3):
    return bytes((i * mul + add) & 0xFF for i in range(n))


def pbkdf2(password):
    return hashlib.pbkdf2_hmac("sha1", password, b"vyq", 64, 16)


def cfb(key, iv, data):
    enc = Cipher(algorithms.AES(key), modes.CFB(iv)).encryptor()
    return enc.update(data) + enc.finalize()


def hkdf(ikm, salt, info, length):
    return HKDF(algorithm=hashes.SHA256(), length=length, salt=salt, info=info).derive(ikm)


def aead_seal(alg, key, nonce, aad, plaintext):
    if alg == "aes-256-gcm":
        return AESGCM(key).encrypt(nonce, plaintext, aad)
    return crypto_aead_xchacha20poly1305_ietf_encrypt(plaintext, aad, nonce, key)


def aead_stream(alg, key, stream_nonce, writes):
    """The bytes of one AEAD stream direction: header nonce, then one frame per write."""
    out = bytearray(stream_nonce)
    nonce = int.from_bytes(stream_nonce, "big")
    width = len(stream_nonce)
    for chunk in writes:
        length = struct.pack(">I", len(chunk) + 16)
        frame_nonce = nonce.to_bytes(width, "big")
        out += length + aead_seal(alg, key, frame_nonce, stream_nonce + length, chunk)
        nonce = (nonce + 1) % (1 << (8 * width))
    return bytes(out)


def transcript(client_payload, server_payload):
    h = hashlib.sha256(TRANSCRIPT_LABEL)
    for label, payload in ((b"client hello", client_payload), (b"server hello", server_payload)):
        h.update(b"\x00" + label + b"\x00" + struct.pack(">Q", len(payload)) + payload)
    return h.digest()


def control_key(token, alg, thash, direction):
    info = CONTROL_KEY_LABEL + alg.encode() + b" " + direction.encode()
    return hkdf(token, thash, info, 32)


def main():
    print("# crypto primitives")
    show("pbkdf2_abc", pbkdf2(b"abc"))
    show("pbkdf2_empty", pbkdf2(b""))
    show("pbkdf2_12345678", pbkdf2(b"12345678"))
    iv = bytes(range(16))
    show("cfb_hello_world", cfb(pbkdf2(b"abc"), iv, b"hello world"))
    show("cfb_pattern100", cfb(pbkdf2(b"abc"), iv, pattern(100)))
    show("hkdf_rfc5869_1", hkdf(b"\x0b" * 22, bytes(range(13)), bytes(range(0xF0, 0xFA)), 42))
    show("hkdf_empty_ikm", hkdf(b"", b"\x00" * 32, b"info", 32))
    key = bytes(range(32))
    show("gcm_seal", aead_seal("aes-256-gcm", key, bytes(range(12)), b"aad", b"hello world"))
    show("xchacha_seal",
         aead_seal("xchacha20-poly1305", key, bytes(range(24)), b"aad", b"hello world"))
    show("gcm_seal_empty", aead_seal("aes-256-gcm", key, bytes(range(12)), b"", b""))

    print("# protected streams")
    show("cfb_stream_abc", iv + cfb(pbkdf2(b"abc"), iv, b"hello world" + pattern(40)))
    gcm_nonce = bytes.fromhex("000102030405060708090aff")
    show("aead_stream_gcm", aead_stream("aes-256-gcm", key, gcm_nonce, [b"hi", b"!"]))
    x_nonce = bytes(range(23)) + b"\xff"
    show("aead_stream_xchacha",
         aead_stream("xchacha20-poly1305", key, x_nonce, [b"hi", b"!"]))

    print("# wire v2 transcript and control keys")
    client = (b'{"bootstrap":{"transport":"tcp","tls":true},"capabilities":{"message":'
              b'{"codecs":["json"],"udpPacketCodecs":["binary-v1"]},"crypto":{"algorithms":'
              b'["aes-256-gcm","xchacha20-poly1305"],"clientRandom":'
              b'"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8="}}}')
    server = (b'{"selected":{"message":{"codec":"json","udpPacketCodec":"binary-v1"},"crypto":'
              b'{"algorithm":"aes-256-gcm","serverRandom":'
              b'"ICEiIyQlJicoKSorLC0uLzAxMjM0NTY3ODk6Ozw9Pj8="}}}')
    print(f"client_hello = {client.decode()}")
    print(f"server_hello = {server.decode()}")
    thash = transcript(client, server)
    show("transcript", thash)
    for alg in ("aes-256-gcm", "xchacha20-poly1305"):
        show(f"key_c2s_{alg}", control_key(b"secret-token", alg, thash, "client-to-server"))
        show(f"key_s2c_{alg}", control_key(b"secret-token", alg, thash, "server-to-client"))


if __name__ == "__main__":
    main()


def nathole_sid_datagram():
    """One hole-punching datagram: a NatHoleSid in the classic framing under AES-128-CFB."""
    key = hashlib.pbkdf2_hmac("sha1", b"p2p-secret", b"vyq", 64, 16)
    body = b'{"transaction_id":"1700000000abcdef0123456789","sid":"sid-7","nonce":"000"}'
    plain = b"5" + struct.pack(">q", len(body)) + body
    iv = pattern(16, 5, 1)
    enc = Cipher(algorithms.AES(key), modes.CFB(iv)).encryptor()
    show("nathole_sid_datagram", iv + enc.update(plain) + enc.finalize())


nathole_sid_datagram()
