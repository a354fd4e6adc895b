#!/usr/bin/env python3
"""A small HTTPS server for tests: 127.0.0.1, a free port, a throw-away
certificate.

    python3 https_server.py ROOT WORKDIR

Makes a self-signed certificate for 127.0.0.1 in WORKDIR, prints one JSON
line {"port": N, "cert": PATH}, then serves the files under ROOT until its
standard input closes. Each request is reported on standard output as one
line, "GET /path". A missing file answers 404.

The first part of a path may ask for a behaviour; the rest of the path is
then answered as a path of its own:
    /slow/...         after one second
    /stall/...        never: the connection stays open, silent
    /cut-length/...   the whole length announced, half the body sent, closed
    /cut-chunked/...  chunked, half the body sent, closed before the end
    /to-http/...      302 to the rest on http://127.0.0.1:PORT
    /to-https/...     302 to the rest on https://127.0.0.1:PORT
    /endless/...      200, chunked, a body that never ends, sent as fast as
                      the client takes it, until the client hangs up
    /huge-length/...  200 announcing a length of 1 TiB, then the same
    /trickle/...      200, chunked, 16 bytes every 100 ms without end
"""
import http.server
import json
import os
import ssl
import subprocess
import sys
import threading
import time

ROOT, WORKDIR = sys.argv[1], sys.argv[2]
CERT = os.path.join(WORKDIR, 'server-cert.pem')
KEY = os.path.join(WORKDIR, 'server-key.pem')
print_lock = threading.Lock()
ended = threading.Event()


def report(line):
    with print_lock:
        sys.stdout.write(line + '\n')
        sys.stdout.flush()


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = 'HTTP/1.1'

    def setup(self):
        # The handshake runs here, on the connection's own thread.
        self.request.settimeout(30)
        self.request.do_handshake()
        super().setup()

    def log_message(self, *args):
        pass

    def do_GET(self):
        report('GET ' + self.path)
        self.close_connection = True
        self.answer(self.path)

    def answer(self, path):
        head, _, rest = path[1:].partition('/')
        rest = '/' + rest
        port = self.server.server_address[1]
        if head == 'slow':
            time.sleep(1)
            return self.answer(rest)
        if head == 'stall':
            ended.wait()
            return
        if head in ('to-http', 'to-https'):
            scheme = head[3:]
            self.send_response(302)
            self.send_header('Location', f'{scheme}://127.0.0.1:{port}{rest}')
            self.send_header('Content-Length', '0')
            self.end_headers()
            return
        if head in ('endless', 'huge-length', 'trickle'):
            return self.send_without_end(head)
        if head in ('cut-length', 'cut-chunked'):
            body = self.file(rest)
            if body is None:
                return self.missing()
            self.send_response(200)
            if head == 'cut-length':
                self.send_header('Content-Length', str(len(body)))
                self.end_headers()
                self.wfile.write(body[:len(body) // 2])
            else:
                self.send_header('Transfer-Encoding', 'chunked')
                self.end_headers()
                half = body[:len(body) // 2]
                self.wfile.write(b'%x\r\n' % len(body) + half)
            self.wfile.flush()
            # Gone without a word: no TLS close_notify either.
            self.request.close()
            return
        body = self.file(path)
        if body is None:
            return self.missing()
        self.send_response(200)
        self.send_header('Content-Type', 'application/octet-stream')
        self.send_header('Content-Length', str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def send_without_end(self, head):
        self.send_response(200)
        if head == 'huge-length':
            self.send_header('Content-Length', str(1 << 40))
        else:
            self.send_header('Transfer-Encoding', 'chunked')
        self.end_headers()
        piece = b'x' * (16 if head == 'trickle' else 1 << 16)
        if head != 'huge-length':
            piece = b'%x\r\n' % len(piece) + piece + b'\r\n'
        try:
            while not ended.is_set():
                self.wfile.write(piece)
                if head == 'trickle':
                    time.sleep(0.1)
        except OSError:
            pass  # the client hung up

    def file(self, path):
        full = os.path.realpath(os.path.join(ROOT, path.split('?')[0].lstrip('/')))
        if not full.startswith(os.path.realpath(ROOT) + os.sep) or not os.path.isfile(full):
            return None
        with open(full, 'rb') as f:
            return f.read()

    def missing(self):
        self.send_response(404)
        self.send_header('Content-Length', '0')
        self.end_headers()


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def get_request(self):
        sock, address = self.socket.accept()
        return context.wrap_socket(sock, server_side=True, do_handshake_on_connect=False), address

    def handle_error(self, request, client_address):
        pass  # refused certificates and cut connections are what tests do


subprocess.run(['openssl', 'req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes',
                '-days', '2', '-subj', '/CN=127.0.0.1', '-addext', 'subjectAltName=IP:127.0.0.1',
                '-keyout', KEY, '-out', CERT], check=True, capture_output=True)
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(CERT, KEY)
server = Server(('127.0.0.1', 0), Handler)
threading.Thread(target=server.serve_forever, daemon=True).start()
report(json.dumps({'port': server.server_address[1], 'cert': CERT}))
sys.stdin.read()
ended.set()
server.shutdown()
