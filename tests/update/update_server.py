#!/usr/bin/env python3
"""A download server for the update tests, on 127.0.0.1 only.

    update_server.py FOLDER [--tls CERT KEY]
    update_server.py --silent

Serves the files of FOLDER at any path whose last part names one of them, prints the port it
listens on as the first line of its output, and appends every requested path to FOLDER/.requests.
A missing file gets a 404 error page. --tls serves https with that certificate and key.

What the server does with a name is steered by files in FOLDER, read at every request:
  .drop       names answered with nothing at all: the connection is closed before any reply
  .delay      "NAME SECONDS" lines: the answer comes that much later (a slow server)
  .stall      names whose answer stops halfway, the connection left open and silent
  .redirect   "NAME ADDRESS" lines: answered with a redirect to ADDRESS
  .nolength   names sent without a length, the end marked by closing the connection

--silent accepts every connection and never answers on any (a server that hangs).
"""
import http.server
import os
import socket
import ssl
import sys
import time
import urllib.parse


def silent():
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(64)
    print(listener.getsockname()[1], flush=True)
    held = []
    while True:
        connection, _ = listener.accept()
        held.append(connection)


if sys.argv[1] == "--silent":
    silent()

folder = sys.argv[1]


def listed(control, name):
    """The rest of the line that starts with name in the control file, or None."""
    path = os.path.join(folder, control)
    if not os.path.exists(path):
        return None
    with open(path) as f:
        for line in f:
            words = line.split(None, 1)
            if words and words[0] == name:
                return words[1].strip() if len(words) > 1 else ""
    return None


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def do_GET(self):
        name = urllib.parse.unquote(self.path.rsplit("/", 1)[-1])
        with open(os.path.join(folder, ".requests"), "a") as log:
            log.write(self.path + "\n")
        if listed(".drop", name) is not None:
            self.close_connection = True
            return
        delay = listed(".delay", name)
        if delay:
            time.sleep(float(delay))
        target = listed(".redirect", name)
        if target:
            self.send_response(302)
            self.send_header("Location", target)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        path = os.path.join(folder, name)
        if name.startswith(".") or not os.path.isfile(path):
            body = b"<html><body><h1>404 Not Found</h1></body></html>\n"
            self.send_response(404)
            self.send_header("Content-Type", "text/html")
        else:
            with open(path, "rb") as f:
                body = f.read()
            self.send_response(200)
            self.send_header("Content-Type", "application/octet-stream")
        if listed(".nolength", name) is not None:
            self.send_header("Connection", "close")
            self.end_headers()
            self.wfile.write(body)
            self.close_connection = True
            return
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if listed(".stall", name) is not None:
            self.wfile.write(body[: len(body) // 2])
            self.wfile.flush()
            while True:
                time.sleep(60)
        self.wfile.write(body)

    def log_message(self, *args):
        pass


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def handle_error(self, request, client_address):
        pass  # a client that hangs up early (a refused or aborted download) is no fault here


server = Server(("127.0.0.1", 0), Handler)
if len(sys.argv) == 5 and sys.argv[2] == "--tls":
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(sys.argv[3], sys.argv[4])
    server.socket = context.wrap_socket(server.socket, server_side=True)
print(server.server_address[1], flush=True)
server.serve_forever()
