#!/usr/bin/python3
# A pyftpdlib server on 127.0.0.1 for the FTP tests, one per test. It prints "PORT <n>" once it
# listens and runs until it is killed.
#
#   ftp_server.py --root DIR [--user U --password P] [--no-size] [--size-delta N]
#                 [--stall SECONDS] [--tls CERT KEY] [--commands FILE] [--read-limit BYTES]
#
# --no-size      the server does not know SIZE, so no size is announced
# --size-delta   SIZE answers the true size plus N (negative: less)
# --stall        a download sends its first block, then nothing for that many seconds
# --tls          explicit TLS (AUTH TLS), required on the control and the data connection
# --commands     every command received is appended to FILE, one per line (PASS without value)
# --read-limit   an upload is received at most that many bytes a second
import argparse
import os
import sys
import time

from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.handlers import FileProducer, FTPHandler, TLS_FTPHandler
from pyftpdlib.servers import FTPServer


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--root", required=True)
    parser.add_argument("--user", default="")
    parser.add_argument("--password", default="")
    parser.add_argument("--no-size", action="store_true")
    parser.add_argument("--size-delta", type=int, default=0)
    parser.add_argument("--stall", type=float, default=0.0)
    parser.add_argument("--tls", nargs=2, metavar=("CERT", "KEY"))
    parser.add_argument("--commands", default="")
    parser.add_argument("--read-limit", type=int, default=0)
    args = parser.parse_args()

    authorizer = DummyAuthorizer()
    if args.user:
        authorizer.add_user(args.user, args.password, args.root, perm="elradfmwMT")
    else:
        authorizer.add_anonymous(args.root, perm="elradfmwMT")

    base = TLS_FTPHandler if args.tls else FTPHandler

    class StallingProducer(FileProducer):
        def __init__(self, file, type):
            super().__init__(file, type)
            self.blocks = 0

        def more(self):
            self.blocks += 1
            if self.blocks == 2:
                time.sleep(args.stall)
            return super().more()

    class Handler(base):
        proto_cmds = dict(base.proto_cmds)
        if args.no_size:
            del proto_cmds["SIZE"]

        def pre_process_command(self, line, cmd, arg):
            if args.commands:
                with open(args.commands, "a") as out:
                    out.write(("PASS" if cmd == "PASS" else line) + "\n")
            return super().pre_process_command(line, cmd, arg)

        def ftp_SIZE(self, path):
            if args.size_delta == 0:
                return super().ftp_SIZE(path)
            size = os.path.getsize(path) + args.size_delta
            self.respond("213 %d" % max(size, 0))

        def push_dtp_data(self, data, isproducer=False, file=None, cmd=None):
            if args.stall > 0 and isproducer and cmd == "RETR":
                data = StallingProducer(data.file, data.type)
            return super().push_dtp_data(data, isproducer, file, cmd)

    if args.tls:
        from pyftpdlib.handlers import TLS_DTPHandler

        class DataHandler(TLS_DTPHandler):
            # A client that starts the data connection's handshake before its transfer command
            # (curl does) would otherwise be taken for one that hung up.
            def readable(self):
                if getattr(self, "_ssl_accepting", False):
                    return True
                return super().readable()

        Handler.dtp_handler = DataHandler
        Handler.certfile = args.tls[0]
        Handler.keyfile = args.tls[1]
        Handler.tls_control_required = True
        Handler.tls_data_required = True
    if args.read_limit > 0 and not args.tls:
        from pyftpdlib.handlers import ThrottledDTPHandler

        class SlowReceiver(ThrottledDTPHandler):
            read_limit = args.read_limit

        Handler.dtp_handler = SlowReceiver
    if args.stall > 0:
        Handler.use_sendfile = False  # sendfile would bypass the stalling producer
    Handler.auth_failed_timeout = 0  # a refused login answers at once
    Handler.authorizer = authorizer
    Handler.banner = "test server ready."

    server = FTPServer(("127.0.0.1", 0), Handler)
    print("PORT %d" % server.address[1], flush=True)
    sys.stdout.close()
    server.serve_forever()


if __name__ == "__main__":
    main()
