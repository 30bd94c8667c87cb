#!/usr/bin/python3
"""Another local user against the program, run under that user's uid (setpriv):

  other_user.py squat NAME
      binds the abstract Unix socket NAME (without its leading NUL) and listens on it,
      answering nothing; prints "squatting" and holds it until its input closes
  other_user.py flood PORT COUNT SLOW
      opens COUNT connections to 127.0.0.1:PORT that send nothing and SLOW more that send a
      request head one byte every second; prints "open N" once N connections are up (or
      after 30 s), holds them until its input closes, then closes them all and prints
      "closed"
"""
import select
import socket
import sys
import time


def wait_for_input_end(tick=None, every=1.0):
    while True:
        ready, _, _ = select.select([sys.stdin], [], [], every)
        if ready and not sys.stdin.readline():
            return
        if tick:
            tick()


def squat(name):
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.bind("\0" + name)
    s.listen(64)
    print("squatting", flush=True)
    wait_for_input_end()


def flood(port, count, slow):
    conns = []
    for _ in range(count + slow):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.setblocking(False)
        s.connect_ex(("127.0.0.1", port))
        conns.append(s)
    # Connected once writable; poll, since select cannot watch descriptors past 1023.
    poller = select.poll()
    by_fd = {c.fileno(): c for c in conns}
    for fd in by_fd:
        poller.register(fd, select.POLLOUT)
    up = 0
    deadline = time.monotonic() + 30
    while up < len(conns) and time.monotonic() < deadline:
        for fd, _ in poller.poll(1000):
            poller.unregister(fd)
            if by_fd[fd].getsockopt(socket.SOL_SOCKET, socket.SO_ERROR) == 0:
                up += 1
    print("open", up, flush=True)
    head = b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n"
    sent = [0]

    def drip():
        for c in conns[count:]:
            try:
                c.send(head[sent[0] % len(head):][:1])
            except OSError:
                pass
        sent[0] += 1

    wait_for_input_end(drip)
    for c in conns:
        c.close()
    print("closed", flush=True)


if __name__ == "__main__":
    if sys.argv[1] == "squat":
        squat(sys.argv[2])
    elif sys.argv[1] == "flood":
        flood(int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4]))
    else:
        sys.exit(__doc__)
