"""A stand-in for the model host: serves one file as ggml-tiny.en.bin on 127.0.0.1, at a
port of its choosing.

  /ok/ggml-tiny.en.bin         the file whole
  /truncated/ggml-tiny.en.bin  the headers of the whole file, then half of it, then the
                               connection closes (a download cut off halfway)
  anything else                404

Usage: model_host.py FILE PORT_FILE REQUEST_LOG
Writes the port to PORT_FILE once it listens and appends each request's path to
REQUEST_LOG.
"""

import http.server
import os
import sys

path, port_file, request_log = sys.argv[1:4]
name = "ggml-tiny.en.bin"
with open(path, "rb") as f:
    body = f.read()


class Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        with open(request_log, "a") as log:
            log.write(self.path + "\n")
        if self.path == "/ok/" + name:
            sent = body
        elif self.path == "/truncated/" + name:
            sent = body[: len(body) // 2]
        else:
            self.send_error(404)
            return
        self.send_response(200)
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(sent)
        self.close_connection = True

    def log_message(self, *args):
        pass


server = http.server.HTTPServer(("127.0.0.1", 0), Handler)
with open(port_file + ".tmp", "w") as f:
    f.write(str(server.server_address[1]))
os.rename(port_file + ".tmp", port_file)
server.serve_forever()
