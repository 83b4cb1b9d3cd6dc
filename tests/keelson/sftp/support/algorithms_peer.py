#!/usr/bin/env python3
"""An SSH server on 127.0.0.1 (paramiko) that offers only the algorithms it
is given, so a client's refusal of old ones can be seen.

    algorithms_peer.py KEY_FOLDER KEX CIPHERS MACS HOST_KEY_TYPES

Each list is comma-separated; the host key types are "ssh-dss",
"ssh-rsa" or "ecdsa-sha2-nistp256" (a key of each is made in KEY_FOLDER
on first use). It writes "READY <port>" on standard output once it
listens and serves connections until its standard input closes. A client
that gets through the key exchange may sign in with any password, and
then finds no SFTP subsystem.
"""
import os
import socket
import sys
import threading

import paramiko


class AnyPassword(paramiko.ServerInterface):
    def get_allowed_auths(self, username):
        return "password"

    def check_auth_password(self, username, password):
        return paramiko.AUTH_SUCCESSFUL

    def check_channel_request(self, kind, chanid):
        return paramiko.OPEN_SUCCEEDED if kind == "session" else paramiko.OPEN_FAILED_ADMINISTRATIVELY_PROHIBITED


KEY_CLASSES = {
    "ssh-dss": (paramiko.DSSKey, lambda: paramiko.DSSKey.generate(1024)),
    "ssh-rsa": (paramiko.RSAKey, lambda: paramiko.RSAKey.generate(2048)),
    "ecdsa-sha2-nistp256": (paramiko.ECDSAKey, lambda: paramiko.ECDSAKey.generate(bits=256)),
}


def host_key(folder, kind):
    cls, make = KEY_CLASSES[kind]
    path = os.path.join(folder, "algorithms-peer-" + kind)
    try:
        return cls.from_private_key_file(path)
    except (IOError, paramiko.SSHException):
        key = make()
        key.write_private_key_file(path)
        return key


def serve(conn, keys, kex, ciphers, macs, key_types):
    try:
        transport = paramiko.Transport(conn)
        for key in keys:
            transport.add_server_key(key)
        options = transport.get_security_options()
        options.kex = kex
        options.ciphers = ciphers
        options.digests = macs
        options.key_types = key_types
        transport.start_server(server=AnyPassword())
        transport.join()
    except Exception:
        pass


def main():
    folder = sys.argv[1]
    kex, ciphers, macs, key_types = (tuple(a.split(",")) for a in sys.argv[2:6])
    keys = [host_key(folder, kind) for kind in key_types if kind in KEY_CLASSES]
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(8)
    print("READY %d" % listener.getsockname()[1], flush=True)

    def accept():
        while True:
            conn, _ = listener.accept()
            threading.Thread(target=serve, args=(conn, keys, kex, ciphers, macs, key_types),
                             daemon=True).start()

    threading.Thread(target=accept, daemon=True).start()
    sys.stdin.read()


if __name__ == "__main__":
    main()
