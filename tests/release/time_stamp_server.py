#!/usr/bin/env python3
"""A throw-away RFC 3161 time-stamp server on the loopback address, for the release checks.

    time_stamp_server.py OPENSSL_TS_CONFIG

Answers each POSTed time-stamp query with `openssl ts -reply` under the given configuration,
and prints the port it listens on (127.0.0.1, chosen by the system) as its first line. Runs
until it is stopped.
"""

import http.server
import os
import subprocess
import sys
import tempfile

CONFIG = sys.argv[1]


class TimeStampHandler(http.server.BaseHTTPRequestHandler):
    def do_POST(self) -> None:  # noqa: N802 (the name http.server calls)
        query = self.rfile.read(int(self.headers.get("Content-Length", "0")))
        with tempfile.TemporaryDirectory() as folder:
            query_path = os.path.join(folder, "query.tsq")
            reply_path = os.path.join(folder, "reply.tsr")
            with open(query_path, "wb") as f:
                f.write(query)
            made = subprocess.run(["openssl", "ts", "-reply", "-config", CONFIG,
                                   "-queryfile", query_path, "-out", reply_path],
                                  capture_output=True)
            if made.returncode != 0:
                sys.stderr.write(made.stderr.decode(errors="replace"))
                self.send_error(500)
                return
            with open(reply_path, "rb") as f:
                reply = f.read()
        self.send_response(200)
        self.send_header("Content-Type", "application/timestamp-reply")
        self.send_header("Content-Length", str(len(reply)))
        self.end_headers()
        self.wfile.write(reply)

    def log_message(self, *args) -> None:
        pass


def main() -> None:
    server = http.server.HTTPServer(("127.0.0.1", 0), TimeStampHandler)
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
