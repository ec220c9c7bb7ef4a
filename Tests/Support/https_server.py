#!/usr/bin/env python3
"""A local HTTPS server for the update-feed tests.

Usage: https_server.py CERT KEY
Prints the port it listens on (127.0.0.1), then on a second line the port of a plain-http server
that serves the same paths, then serves until killed. Each path is one case:
  /latest.json   200 with a valid manifest advertising 9.9.9
  /bad           200 with a body that is not a manifest
  /304 /404 /500 that status, with a valid manifest as the body
  /silent        accepts the request and never answers
  /to-http       a redirect to the plain-http server's /latest.json
  /big           200 with a body far larger than a manifest
"""
import http.server
import ssl
import sys
import threading
import time

MANIFEST = b'{"version":"9.9.9","notes":"local"}'


class Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        path = self.path
        if path == "/silent":
            time.sleep(30)
            return
        if path == "/to-http":
            self.send_response(302)
            self.send_header("Location", "http://127.0.0.1:%d/latest.json" % PLAIN_PORT)
            self.end_headers()
            return
        status, body = 200, MANIFEST
        if path == "/bad":
            body = b"<html>not a manifest</html>"
        elif path in ("/304", "/404", "/500"):
            status = int(path[1:])
        elif path == "/big":
            body = b'{"version":"9.9.9","pad":"' + b"x" * (1 << 20) + b'"}'
        elif path != "/latest.json":
            status, body = 404, b""
        self.send_response(status)
        if status != 304:
            self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if status != 304:
            self.wfile.write(body)

    def log_message(self, *args):
        pass


PLAIN_PORT = 0


def main():
    global PLAIN_PORT
    plain = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    plain.daemon_threads = True
    PLAIN_PORT = plain.server_address[1]
    threading.Thread(target=plain.serve_forever, daemon=True).start()
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(sys.argv[1], sys.argv[2])
    server.socket = context.wrap_socket(server.socket, server_side=True)
    print(server.server_address[1], flush=True)
    print(PLAIN_PORT, flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
