#!/usr/bin/python3
"""Recording SMTP relay for tests: accepts every message on 127.0.0.1 and writes it
to DIR/<n>.json (n = 1, 2, ...) with the envelope, the data and how the client
connected (TLS, AUTH and the credentials it sent). Every AUTH attempt is also
appended to DIR/auth.jsonl. Every connection's bytes as the client sent them (after
TLS, before any unstuffing) are written to DIR/session-<n>.txt when it closes.

Run with Debian's interpreter (/usr/bin/python3), which has python3-aiosmtpd.
With --port 0 the system picks a free port; the ready file then holds it.
"""
import argparse
import asyncio
import json
import logging
import os
import signal
import ssl
import sys
import warnings

from aiosmtpd.smtp import SMTP, AuthResult, LoginPassword


class Recorder:
    def __init__(self, out_dir, reject_rcpt, no_auth, rcpt_reply, accept_delay=0.0):
        self.out_dir = out_dir
        self.accept_delay = accept_delay
        self.rcpt_reply = rcpt_reply
        self.no_auth = no_auth
        self.reject_rcpt = set(reject_rcpt or [])
        self.count = 0

    async def handle_EHLO(self, server, session, envelope, hostname, responses):
        session.host_name = hostname
        if self.no_auth:
            # aiosmtpd lists AUTH even without an authenticator; a relay without AUTH must not.
            responses = [r for r in responses if not r[4:].upper().startswith("AUTH")]
        return responses

    async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
        if address in self.reject_rcpt:
            return "550 5.1.1 Mailbox unavailable"
        envelope.rcpt_tos.append(address)
        return self.rcpt_reply

    async def handle_DATA(self, server, session, envelope):
        if self.accept_delay > 0:
            # A relay that takes its time to accept (a busy or distant one).
            await asyncio.sleep(self.accept_delay)
        self.count += 1
        auth = session.auth_data if isinstance(session.auth_data, LoginPassword) else None
        record = {
            "mail_from": envelope.mail_from,
            "mail_options": list(envelope.mail_options),
            "rcpt_tos": list(envelope.rcpt_tos),
            # aiosmtpd has already removed the dot-stuffing and the final ".".
            "data": envelope.content.decode("utf-8", errors="surrogateescape"),
            "tls": session.ssl is not None,
            "auth": bool(session.authenticated),
            "auth_login": auth.login.decode("utf-8", errors="surrogateescape") if auth else None,
            "auth_password": auth.password.decode("utf-8", errors="surrogateescape") if auth else None,
        }
        # Written under a temporary name, then renamed, so a reader never sees half a file.
        final = os.path.join(self.out_dir, f"{self.count}.json")
        tmp = final + ".tmp"
        with open(tmp, "w", encoding="utf-8") as f:
            json.dump(record, f)
        os.replace(tmp, final)
        return "250 Message accepted for delivery"


def make_authenticator(out_dir):
    def accept_any(server, session, envelope, mechanism, auth_data):
        # Every credential is accepted. Each attempt is also appended to DIR/auth.jsonl,
        # so a test can prove that no credential arrived even when no message followed.
        if isinstance(auth_data, LoginPassword):
            line = {
                "mechanism": mechanism,
                "tls": session.ssl is not None,
                "login": auth_data.login.decode("utf-8", errors="surrogateescape"),
                "password": auth_data.password.decode("utf-8", errors="surrogateescape"),
            }
            with open(os.path.join(out_dir, "auth.jsonl"), "a", encoding="utf-8") as f:
                f.write(json.dumps(line) + "\n")
        return AuthResult(success=True, auth_data=auth_data)

    return accept_any


class RecordingSMTP(SMTP):
    # Real relays accept the long lines that senders without a transfer encoding
    # produce; RFC 5321's 1000 characters would make such a message fail here.
    line_length_limit = 1 << 20
    sessions = 0

    def connection_made(self, transport):
        if not hasattr(self, "wire"):
            self.wire = bytearray()
        super().connection_made(transport)

    def data_received(self, data):
        self.wire += data
        super().data_received(data)

    def connection_lost(self, exc):
        out_dir = getattr(self.event_handler, "out_dir", None)
        if out_dir and not getattr(self, "wire_saved", False):
            self.wire_saved = True
            RecordingSMTP.sessions += 1
            final = os.path.join(out_dir, f"session-{RecordingSMTP.sessions}.txt")
            with open(final + ".tmp", "wb") as f:
                f.write(bytes(self.wire))
            os.replace(final + ".tmp", final)
        super().connection_lost(exc)


class NoEhloSMTP(RecordingSMTP):
    """An old-style server that only knows HELO."""

    async def smtp_EHLO(self, arg):
        await self.push("502 5.5.2 Command not recognized")


async def blackhole(host, port):
    held = []

    async def hold(reader, writer):
        held.append(writer)  # keep the connection open and never answer
        await reader.read()

    return await asyncio.start_server(hold, host, port)


def main():
    p = argparse.ArgumentParser(description=__doc__)
    p.add_argument("--host", default="127.0.0.1")
    p.add_argument("--port", type=int, default=0)
    p.add_argument("--out", help="directory for the recorded messages")
    p.add_argument("--starttls", nargs=2, metavar=("CERT", "KEY"), help="offer STARTTLS")
    auth = p.add_mutually_exclusive_group()
    auth.add_argument("--require-auth", action="store_true",
                      help="advertise AUTH PLAIN and refuse MAIL before AUTH")
    auth.add_argument("--no-auth", action="store_true", help="do not advertise AUTH")
    p.add_argument("--no-ehlo", action="store_true", help="reject EHLO, accept only HELO")
    p.add_argument("--reject-rcpt", action="append", metavar="ADDRESS",
                   help="answer RCPT TO for this address with 550")
    p.add_argument("--rcpt-reply", default="250 OK",
                   help="the reply to an accepted RCPT TO, e.g. '251 2.1.5 Will forward'")
    p.add_argument("--smtputf8", action="store_true", help="offer SMTPUTF8")
    p.add_argument("--blackhole", action="store_true",
                   help="accept TCP connections and never answer")
    p.add_argument("--verbose", action="store_true", help="keep aiosmtpd's log output")
    p.add_argument("--accept-delay-ms", type=int, default=0,
                   help="wait this long before accepting each message's data")
    p.add_argument("--ready-file", help="written with the port number once listening")
    args = p.parse_args()
    # aiosmtpd logs its own deprecations on every AUTH and a traceback for every failed
    # TLS handshake, which tests provoke on purpose; --verbose keeps them.
    if not args.verbose:
        warnings.filterwarnings("ignore")
        logging.getLogger("mail.log").setLevel(logging.CRITICAL)

    loop = asyncio.new_event_loop()
    asyncio.set_event_loop(loop)

    if args.blackhole:
        server = loop.run_until_complete(blackhole(args.host, args.port))
    else:
        if not args.out:
            p.error("--out is required unless --blackhole is given")
        os.makedirs(args.out, exist_ok=True)
        handler = Recorder(args.out, args.reject_rcpt, args.no_auth, args.rcpt_reply,
                           args.accept_delay_ms / 1000.0)
        tls_context = None
        if args.starttls:
            tls_context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
            tls_context.load_cert_chain(args.starttls[0], args.starttls[1])
        kwargs = dict(
            hostname="relay.test",
            decode_data=False,
            tls_context=tls_context,
            # AUTH is offered on plain connections too: the client decides where it may send.
            auth_require_tls=False,
            auth_exclude_mechanism=["LOGIN"],
            enable_SMTPUTF8=args.smtputf8,
        )
        if not args.no_auth:
            kwargs["authenticator"] = make_authenticator(args.out)
            kwargs["auth_required"] = args.require_auth
        cls = NoEhloSMTP if args.no_ehlo else RecordingSMTP
        server = loop.run_until_complete(
            loop.create_server(lambda: cls(handler, **kwargs), args.host, args.port))

    port = server.sockets[0].getsockname()[1]
    if args.ready_file:
        tmp = args.ready_file + ".tmp"
        with open(tmp, "w") as f:
            f.write(f"{port}\n")
        os.replace(tmp, args.ready_file)

    for sig in (signal.SIGINT, signal.SIGTERM):
        loop.add_signal_handler(sig, loop.stop)
    loop.run_forever()
    server.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
