# The update server of the update test: HTTPS on 127.0.0.1:443 with the test's own
# certificate, serving the files under ROOT. Paths listed in ROOT/.fail are answered
# with 500; files listed in ROOT/.slow are sent in 64 KiB pieces, 0.5 s apart, so a
# download lasts long enough to be seen on a loaded machine; files listed in ROOT/.trickle
# are sent 2 bytes a second, and files listed in ROOT/.bursts 6 KiB at once, 12 s apart. Every request's path and X-Quilm headers are appended to LOG
# as a JSON line. Prints "ready" once it accepts connections.
import http.server
import json
import os
import ssl
import sys
import time

root, cert, key, log = sys.argv[1:5]


class Handler(http.server.SimpleHTTPRequestHandler):
    def __init__(self, *args, **kwargs):
        super().__init__(*args, directory=root, **kwargs)

    def do_GET(self):
        headers = {k.lower(): v for k, v in self.headers.items() if k.lower().startswith("x-quilm-")}
        with open(log, "a") as f:
            f.write(json.dumps({"path": self.path, "headers": headers}) + "\n")
        fail = os.path.join(root, ".fail")
        if os.path.exists(fail) and self.path in open(fail).read().split():
            self.send_error(500)
            return
        super().do_GET()

    def listed(self, name):
        path = os.path.join(root, name)
        return os.path.exists(path) and self.path in open(path).read().split()

    def copyfile(self, source, destination):
        for name, size, pause in ((".trickle", 2, 1), (".bursts", 6 * 1024, 12)):
            if self.listed(name):
                try:
                    while piece := source.read(size):
                        destination.write(piece)
                        destination.flush()
                        time.sleep(pause)
                except OSError:  # the client gave up
                    pass
                return
        if not self.listed(".slow"):
            return super().copyfile(source, destination)
        while piece := source.read(64 * 1024):
            destination.write(piece)
            destination.flush()
            time.sleep(0.5)

    def log_message(self, *args):
        pass


server = http.server.ThreadingHTTPServer(("127.0.0.1", 443), Handler)
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(cert, key)
server.socket = context.wrap_socket(server.socket, server_side=True)
print("ready", flush=True)
server.serve_forever()
