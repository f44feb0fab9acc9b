#!/usr/bin/env python3
"""Prints the encoded form of an app verification token for the launcher's build settings.

The build keeps the token as standard Base64 of its bytes, each XORed with the byte of a 32-byte
key (given in hexadecimal) at the same position modulo 32.
Usage: scripts/encode_app_token.py TOKEN KEY_HEX
  then: cmake -DQEV_APP_TOKEN_ENCODED=<output> -DQEV_APP_TOKEN_KEY=KEY_HEX ...
"""
import base64
import sys


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    token, key = sys.argv[1].encode(), bytes.fromhex(sys.argv[2])
    if len(key) != 32:
        sys.exit("the key must be 32 bytes (64 hexadecimal digits)")
    if len(token) != 50:
        sys.exit("the token must be 50 characters long")
    print(base64.b64encode(bytes(b ^ key[i % 32] for i, b in enumerate(token))).decode())


if __name__ == "__main__":
    main()
