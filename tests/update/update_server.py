#!/usr/bin/env python3
"""A download server for the update tests, on 127.0.0.1 only.

    update_server.py FOLDER

Serves the files of FOLDER at any path whose last part names one of them, prints the port it
listens on as the first line of its output, and appends every requested path to FOLDER/.requests.
A missing file gets a 404 error page. A name listed in FOLDER/.drop is answered with nothing at
all: the connection is closed before any reply, as a server that does not answer.
"""
import http.server
import os
import urllib.parse
import sys

folder = sys.argv[1]


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def do_GET(self):
        name = urllib.parse.unquote(self.path.rsplit("/", 1)[-1])
        with open(os.path.join(folder, ".requests"), "a") as log:
            log.write(self.path + "\n")
        drop_list = os.path.join(folder, ".drop")
        if os.path.exists(drop_list):
            with open(drop_list) as f:
                if name in f.read().split():
                    self.close_connection = True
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
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
print(server.server_address[1], flush=True)
server.serve_forever()
