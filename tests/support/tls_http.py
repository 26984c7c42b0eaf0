"""A threaded HTTP(S) server on 127.0.0.1 for the network tests.

    serve(handler_class, tls_dir=None, cert="server", tls_versions=None, port=0)

binds an ephemeral port (or `port`), prints "PORT <n>" on stdout (the one line the C++
test launcher reads) and serves until SIGTERM. With `tls_dir` (the test PKI
written by test_pki.py) it speaks TLS with <cert>.pem/<cert>.key; `tls_versions`
is an optional (minimum, maximum) pair of ssl.TLSVersion values, `ciphers`
an OpenSSL cipher string; `setup(server)` runs before the port is announced.
"""
import http.server
import signal
import ssl
import sys
import threading


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def handle_error(self, request, client_address):
        pass  # refused handshakes are what the TLS tests provoke


def serve(handler_class, tls_dir=None, cert="server", tls_versions=None, ciphers=None, setup=None,
          port=0):
    server = Server(("127.0.0.1", port), handler_class)
    if tls_dir is not None:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        if ciphers is not None:
            context.set_ciphers(ciphers)
        if tls_versions is not None:
            context.minimum_version, context.maximum_version = tls_versions
        context.load_cert_chain(f"{tls_dir}/{cert}.pem", f"{tls_dir}/{cert}.key")
        context.set_alpn_protocols(["http/1.1"])
        # The handshake runs in the handler thread, so a client that stalls it
        # never blocks the accepting loop.
        server.socket = context.wrap_socket(server.socket, server_side=True,
                                            do_handshake_on_connect=False)
    if setup is not None:
        setup(server)

    def on_term(signum, frame):
        threading.Thread(target=server.shutdown, daemon=True).start()

    signal.signal(signal.SIGTERM, on_term)
    sys.stdout.write(f"PORT {server.server_address[1]}\n")
    sys.stdout.flush()
    server.serve_forever(poll_interval=0.05)
