#!/usr/bin/env python3
"""An SSH server on 127.0.0.1 (paramiko) that offers keyboard-interactive
sign-in only and never stops asking: every answer brings another round of
one question, so a client that answers each round stays in the sign-in
for ever.

    kbdint_peer.py HOST_KEY_FILE

It writes "READY <port> <rounds file>" on standard output once it listens,
serves connections until its standard input closes, and counts the rounds
it asked in the rounds file (one line per round).
"""
import socket
import sys
import threading

import paramiko


class EndlessQuestions(paramiko.ServerInterface):
    def __init__(self, rounds):
        self.rounds = rounds

    def get_allowed_auths(self, username):
        return "keyboard-interactive"

    def check_auth_interactive(self, username, submethods):
        return self.ask()

    def check_auth_interactive_response(self, responses):
        return self.ask()

    def ask(self):
        with open(self.rounds, "a") as f:
            f.write("round\n")
        query = paramiko.InteractiveQuery("", "")
        query.add_prompt("Password: ", False)
        return query


def serve(conn, key, rounds):
    try:
        transport = paramiko.Transport(conn)
        transport.add_server_key(key)
        transport.start_server(server=EndlessQuestions(rounds))
        transport.join()
    except Exception:
        pass


def main():
    key_path = sys.argv[1]
    try:
        key = paramiko.ECDSAKey.from_private_key_file(key_path)
    except (IOError, paramiko.SSHException):
        key = paramiko.ECDSAKey.generate(bits=256)
        key.write_private_key_file(key_path)
    rounds = key_path + ".rounds"
    open(rounds, "w").close()
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(8)
    print("READY %d %s" % (listener.getsockname()[1], rounds), flush=True)

    def accept():
        while True:
            conn, _ = listener.accept()
            threading.Thread(target=serve, args=(conn, key, rounds), daemon=True).start()

    threading.Thread(target=accept, daemon=True).start()
    sys.stdin.read()


if __name__ == "__main__":
    main()
