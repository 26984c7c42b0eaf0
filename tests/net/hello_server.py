"""Answers every GET with 200 "hello" (the TLS tests' peer).

    python3 hello_server.py TLS_DIR CERT [tls1_1]
"""
import http.server
import ssl
import sys

sys.path.insert(0, __file__.rsplit("/", 2)[0] + "/support")
import tls_http  # noqa: E402


class Hello(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def do_GET(self):
        body = b"hello"
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


def main():
    tls_dir, cert = sys.argv[1], sys.argv[2]
    versions = None
    ciphers = None
    if len(sys.argv) > 3 and sys.argv[3] == "tls1_1":
        # A server that speaks nothing newer than TLS 1.1 (OpenSSL 3 needs
        # security level 0 for it).
        versions = (ssl.TLSVersion.TLSv1, ssl.TLSVersion.TLSv1_1)
        ciphers = "DEFAULT:@SECLEVEL=0"
    tls_http.serve(Hello, tls_dir=tls_dir, cert=cert, tls_versions=versions, ciphers=ciphers)


if __name__ == "__main__":
    main()
