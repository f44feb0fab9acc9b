#include "platform/tls/testpeer/scripts.h"

#include <unistd.h>

namespace qev::platform::tls::testpeer {

std::string Python() {
  // X_OK asks whether this process may execute the file, not merely whether it exists. A caller
  // has to test for the empty result before starting anything with it.
  return ::access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "";
}

// The whole exchange stays on one connection, read through one buffered file `f`. In the
// CHALLENGE, signature and type (12 bytes), target name (8), flags (4), challenge (8), reserved
// (8) and target information descriptor (8) make 48, the offset written for `target_info`; a
// change to the head must change that number. The proof is the first 16 bytes of the response,
// recomputed with HMAC-MD5 over `server_challenge` and the rest. The user is upper-cased for the
// key, the domain is not. `read1` returns bytes already buffered behind the request head and does
// not wait for a full block.
const char kNtlmProxyScript[] = R"PY(
import base64, hashlib, hmac, os, socket, struct, sys, threading

port, user, domain, nt_hash, target = (int(sys.argv[1]), sys.argv[2], sys.argv[3],
                                       bytes.fromhex(sys.argv[4]), sys.argv[5])
server_challenge = os.urandom(8)

def av(i, v):
    return struct.pack('<HH', i, len(v)) + v

target_info = (av(2, 'DOMAIN'.encode('utf-16-le')) + av(1, 'PROXY'.encode('utf-16-le')) +
               av(0, b''))

def challenge():
    flags = 0xa2898205
    head = b'NTLMSSP\0' + struct.pack('<I', 2)
    head += struct.pack('<HHI', 0, 0, 48) + struct.pack('<I', flags) + server_challenge
    head += b'\0' * 8 + struct.pack('<HHI', len(target_info), len(target_info), 48)
    return head + target_info

def say(*parts):
    print(*parts, flush=True)

def read_head(f):
    lines = []
    while True:
        line = f.readline()
        if not line:
            return None
        line = line.decode('latin-1').rstrip('\r\n')
        if line == '':
            return lines
        lines.append(line)

def header(lines, name):
    for l in lines[1:]:
        k, _, v = l.partition(':')
        if k.strip().lower() == name.lower():
            return v.strip()
    return ''

def field(m, at):
    ln, _, off = struct.unpack_from('<HHI', m, at)
    return m[off:off + ln]

def refuse(conn, extra=''):
    body = b'authentication required'
    conn.sendall(('HTTP/1.1 407 Proxy Authentication Required\r\n' + extra +
                  'Content-Length: %d\r\n\r\n' % len(body)).encode() + body)

def check_authenticate(m):
    if m[:8] != b'NTLMSSP\0' or struct.unpack_from('<I', m, 8)[0] != 3:
        return 'not an AUTHENTICATE message'
    nt, dom, usr = field(m, 20), field(m, 28), field(m, 36)
    if usr.decode('utf-16-le') != user:
        return 'user %r' % usr.decode('utf-16-le')
    if dom.decode('utf-16-le') != domain:
        return 'domain %r' % dom.decode('utf-16-le')
    key = hmac.new(nt_hash, (user.upper() + domain).encode('utf-16-le'), hashlib.md5).digest()
    proof, temp = nt[:16], nt[16:]
    if temp[:8] != b'\x01\x01' + b'\0' * 6:
        return 'response version'
    if target_info not in temp:
        return 'target information not echoed'
    if hmac.new(key, server_challenge + temp, hashlib.md5).digest() != proof:
        return 'NTLMv2 proof does not verify'
    return None

def handle(conn):
    f = conn.makefile('rb')
    lines = read_head(f)
    if lines is None:
        return
    if lines[0] != 'CONNECT %s HTTP/1.1' % target:
        say('FAIL request line', lines[0]); return
    auth = header(lines, 'Proxy-Authorization')
    if not auth.startswith('Negotiate '):
        say('NO CREDENTIALS'); refuse(conn, 'Proxy-Authenticate: Negotiate\r\n'); return
    m = base64.b64decode(auth[10:])
    if m[:8] != b'NTLMSSP\0' or struct.unpack_from('<I', m, 8)[0] != 1 or len(m) < 32:
        say('FAIL negotiate message'); return
    say('NEGOTIATE ok')
    refuse(conn, 'Proxy-Authenticate: Negotiate %s\r\n' % base64.b64encode(challenge()).decode())
    lines = read_head(f)
    if lines is None:
        say('FAIL no second request'); return
    auth = header(lines, 'Proxy-Authorization')
    if not auth.startswith('Negotiate '):
        say('FAIL second request without Negotiate'); refuse(conn); return
    why = check_authenticate(base64.b64decode(auth[10:]))
    if why:
        say('FAIL', why); refuse(conn); return
    say('AUTHENTICATED')
    conn.sendall(b'HTTP/1.1 200 Connection established\r\n\r\n')
    while True:
        data = f.read1(65536)
        if not data:
            return
        conn.sendall(data)

srv = socket.socket()
srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
srv.bind(('127.0.0.1', port))
srv.listen(16)
while True:
    c, _ = srv.accept()
    threading.Thread(target=handle, args=(c,), daemon=True).start()
)PY";

// `process_request` runs before the upgrade, so a wrong path gets its 404 and never reaches
// `handler`. ORIGIN and HOST are printed once per connection, ahead of its messages. A binary
// message of bytes 02 ff prints "BINARY 2 02": the size, then the first byte in hex.
// `max_size=None` lifts the library's limit on message size. TLS needs both files; a certificate
// without a key leaves the server on plain TCP.
const char kWebSocketServerScript[] = R"PY(
import asyncio, ssl, sys
import websockets

port = int(sys.argv[1])
tls = None
if len(sys.argv) > 3:
    tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    tls.load_cert_chain(sys.argv[2], sys.argv[3])

def say(*parts):
    print(*parts, flush=True)

async def only_our_path(path, headers):
    if path != '/~!qev':
        say('PATH', path)
        return (404, [], b'not here\n')
    return None

async def handler(ws):
    say('ORIGIN', ws.request_headers.get('Origin', ''))
    say('HOST', ws.request_headers.get('Host', ''))
    async for message in ws:
        if isinstance(message, bytes):
            say('BINARY', len(message), message[:1].hex())
            await ws.send(message)
        else:
            say('TEXT')

async def main():
    async with websockets.serve(handler, '127.0.0.1', port, ssl=tls, compression=None,
                                max_size=None, process_request=only_our_path):
        await asyncio.Future()

asyncio.run(main())
)PY";

// Requests run on threads of their own, so `count` is raised under the lock and copied to `n`,
// which ties the printed number to the token. The line is printed before the reply, so it is in
// the log by the time the client has its answer. Refused requests use up a number too: in
// "params-only", a first try with an Authorization header gets 401 and the retry without it gets
// "token-2". Blank fields are kept, and a repeated field keeps its first value.
const char kTokenEndpointScript[] = R"PY(
import json, ssl, sys, threading, urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

port, mode = int(sys.argv[1]), sys.argv[2]
lock = threading.Lock()
count = 0

class Handler(BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def reply(self, status, body):
        data = json.dumps(body).encode()
        self.send_response(status)
        self.send_header('Content-Type', 'application/json')
        self.send_header('Content-Length', str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def do_POST(self):
        global count
        length = int(self.headers.get('Content-Length', '0'))
        form = urllib.parse.parse_qs(self.rfile.read(length).decode(), keep_blank_values=True)
        fields = {k: v[0] for k, v in sorted(form.items())}
        auth = self.headers.get('Authorization', '-')
        with lock:
            count += 1
            n = count
        print('REQUEST', n, json.dumps(fields, sort_keys=True), auth, flush=True)
        if mode == 'params-only' and auth != '-':
            self.reply(401, {'error': 'invalid_client'})
            return
        token = {'access_token': 'token-%d' % n, 'token_type': 'Bearer'}
        if mode == 'expiring':
            token['expires_in'] = 3600
        self.reply(200, token)

srv = ThreadingHTTPServer(('127.0.0.1', port), Handler)
if len(sys.argv) > 4:
    tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    tls.load_cert_chain(sys.argv[3], sys.argv[4])
    srv.socket = tls.wrap_socket(srv.socket, server_side=True)
srv.serve_forever()
)PY";

}  // namespace qev::platform::tls::testpeer
