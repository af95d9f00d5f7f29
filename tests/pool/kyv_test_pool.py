#!/usr/bin/env python3
"""A small Stratum v1 pool for tests and for trying the miner locally.

It subscribes and authorises miners, sends mining.set_difficulty and mining.notify jobs (coinbase
halves with a BIP34 height, a merkle branch of a few nodes) and checks every submit the way a
real pool does: it rebuilds coinbase, merkle root and header with its own code (hashlib), hashes
the header with KYVHash from the library's shared build (ctypes on kyvhash_hash) and answers
with the usual error codes: [20, ...] malformed, [21, ...] stale or unknown job, [22, ...]
duplicate, [23, ...] low difficulty, [24, ...] unauthorised.

Its behaviour can be scripted per run (answer delays, a refused authorisation, client.reconnect,
closing the connection, silence, an over-long line, requests that carry ids, answers with
unknown ids); see --help.

Everything it sees is written to standard output as one JSON object a line ("event" names it),
so tests can follow it; the first line is {"event": "listening", "port": N}.

    python3 tests/pool/kyv_test_pool.py --port 3333 --lib build/release/kyvhash/libkyvhash.so
"""

import argparse
import asyncio
import ctypes
import hashlib
import json
import os
import struct
import sys
import time
from fractions import Fraction

DIFF1_TARGET = 0xFFFF << 208
VERSIONS = {"kyvhash": 0x20000800, "sha3": 0x20001000, "sha256d": 0x20000000}


def sha256d(data: bytes) -> bytes:
    return hashlib.sha256(hashlib.sha256(data).digest()).digest()


def share_target(difficulty) -> int:
    """The exact share target of a difficulty (a real pool's rule; no rounding of d)."""
    return int(Fraction(DIFF1_TARGET) / Fraction(difficulty))


def bip34_push(height: int) -> bytes:
    """The script push of a block height, as BIP34 writes it (minimal little-endian)."""
    if height == 0:
        return b"\x00"
    if 1 <= height <= 16:
        return bytes([0x50 + height])
    body = height.to_bytes((height.bit_length() + 8) // 8, "little")  # keeps the sign bit clear
    return bytes([len(body)]) + body


def header_prevhash_to_notify(prevhash: bytes) -> str:
    """Stratum sends the previous-block hash with each 4-byte group reversed."""
    return b"".join(prevhash[i:i + 4][::-1] for i in range(0, 32, 4)).hex()


class KyvHash:
    """KYVHash through the library's flat C interface."""

    def __init__(self, path: str):
        self.lib = ctypes.CDLL(path)
        self.lib.kyvhash_initialize.argtypes = [ctypes.c_int]
        self.lib.kyvhash_initialize.restype = ctypes.c_int
        self.lib.kyvhash_hash.argtypes = [ctypes.c_char_p, ctypes.c_uint64, ctypes.c_char_p]
        self.lib.kyvhash_hash.restype = ctypes.c_int
        rc = self.lib.kyvhash_initialize(0)  # compact tables: quick to build
        if rc != 0:
            raise RuntimeError(f"kyvhash_initialize failed with {rc}")

    def __call__(self, data: bytes) -> bytes:
        out = ctypes.create_string_buffer(32)
        rc = self.lib.kyvhash_hash(data, len(data), out)
        if rc != 0:
            raise RuntimeError(f"kyvhash_hash failed with {rc}")
        return out.raw


class Job:
    def __init__(self, pool, job_id: str, height: int):
        self.job_id = job_id
        self.height = height
        self.version = pool.args.version
        self.nbits = pool.args.nbits
        self.ntime = int(time.time()) & 0xFFFFFFFF
        self.prevhash = hashlib.sha256(b"prev" + job_id.encode()).digest()  # header order
        script_tail = b"/kyv-test-pool/"
        en_len = len(pool.extranonce1_example) + pool.args.extranonce2_size
        push = bip34_push(height)
        script_len = len(push) + en_len + len(script_tail)
        assert script_len < 0xFD
        self.coinb1 = (struct.pack("<I", 1) + b"\x01" + b"\x00" * 32 + b"\xff\xff\xff\xff" +
                       bytes([script_len]) + push)
        pk_script = b"\x51"  # OP_TRUE: a test output
        self.coinb2 = (script_tail + b"\xff\xff\xff\xff" + b"\x01" + struct.pack("<q", 50 * 10**8) +
                       bytes([len(pk_script)]) + pk_script + b"\x00\x00\x00\x00")
        self.branch = [hashlib.sha256(f"{job_id}/node{i}".encode()).digest()
                       for i in range(pool.args.branch)]

    def notify_params(self, clean: bool):
        return [self.job_id, header_prevhash_to_notify(self.prevhash), self.coinb1.hex(),
                self.coinb2.hex(), [n.hex() for n in self.branch], f"{self.version:08x}",
                f"{self.nbits:08x}", f"{self.ntime:08x}", clean]

    def header(self, extranonce1: bytes, extranonce2: bytes, ntime: int, nonce: int) -> bytes:
        root = sha256d(self.coinb1 + extranonce1 + extranonce2 + self.coinb2)
        for node in self.branch:
            root = sha256d(root + node)
        return (struct.pack("<I", self.version) + self.prevhash + root +
                struct.pack("<III", ntime, self.nbits, nonce))


def nbits_target(nbits: int):
    exponent, mantissa = nbits >> 24, nbits & 0x7FFFFF
    if nbits & 0x800000 or exponent > 32:
        return None
    return mantissa << (8 * (exponent - 3)) if exponent >= 3 else mantissa >> (8 * (3 - exponent))


class Pool:
    def __init__(self, args, hasher):
        self.args = args
        self.hasher = hasher
        self.next_conn = 0
        self.next_job = 0
        self.height = args.height
        self.extranonce1_example = args.extranonce1 or b"\0" * 4
        self.job_owner = {}  # job id -> connection number that was sent it
        self.accepted_total = 0

    def new_job(self, conn_id: int) -> Job:
        self.next_job += 1
        job = Job(self, f"{self.next_job:x}", self.height)
        self.job_owner[job.job_id] = conn_id
        return job


def emit(**event):
    event.setdefault("t", round(time.monotonic(), 4))
    try:
        sys.stdout.write(json.dumps(event, separators=(",", ":")) + "\n")
        sys.stdout.flush()
    except (BrokenPipeError, ValueError):
        os._exit(0)  # whoever followed the pool is gone: so is the pool


class Connection:
    def __init__(self, pool: Pool, reader, writer):
        self.pool = pool
        self.args = pool.args
        self.reader = reader
        self.writer = writer
        pool.next_conn += 1
        self.conn_id = pool.next_conn
        if self.args.extranonce1:
            self.extranonce1 = self.args.extranonce1
        else:
            self.extranonce1 = struct.pack(">I", self.conn_id)
        self.subscribed = False
        self.authorized = False
        self.user = None
        self.difficulty = Fraction(self.args.difficulty)
        self.job = None
        self.old_jobs = set()
        self.seen = set()
        self.accepted = 0
        self.silent = False
        self.closing = False
        self.deep_sent = False
        self.tasks = []

    # -- sending ------------------------------------------------------------------------
    async def send(self, obj, raw: bytes = None):
        if self.silent or self.closing:
            return
        data = raw if raw is not None else (json.dumps(obj, separators=(",", ":")) + "\n").encode()
        self.writer.write(data)
        try:
            await self.writer.drain()
        except (ConnectionError, OSError):
            self.closing = True

    async def answer(self, msg_id, result, error=None):
        if self.args.delay_answers > 0:
            await asyncio.sleep(self.args.delay_answers)
        await self.send({"id": msg_id, "result": result, "error": error})

    async def notify(self, method, params):
        # With --ids-on-requests the pool's own requests carry ids that collide with the
        # miner's: a method always makes a line a request, whatever its id.
        msg_id = None
        if self.args.ids_on_requests:
            msg_id = {"mining.set_difficulty": 2, "mining.notify": 1}.get(method, 4)
        await self.send({"id": msg_id, "method": method, "params": params})

    async def send_job(self, clean=True):
        if self.job is not None:
            self.old_jobs.add(self.job.job_id)
        self.job = self.pool.new_job(self.conn_id)
        emit(event="job", conn=self.conn_id, job_id=self.job.job_id, height=self.job.height,
             version=f"{self.job.version:08x}")
        await self.notify("mining.notify", self.job.notify_params(clean))

    async def send_difficulty(self):
        d = self.difficulty
        value = int(d) if d.denominator == 1 else float(d)
        await self.notify("mining.set_difficulty", [value])

    # -- scripted behaviours ------------------------------------------------------------
    async def after_authorize(self):
        a = self.args
        if a.overlong_line:
            chunk = b"x" * 10000
            for _ in range(7):
                await self.send(None, raw=chunk)
                await asyncio.sleep(0.02)
            emit(event="overlong_sent", conn=self.conn_id, bytes=70000)
            return
        if a.reconnect_after_auth:
            await self.notify("client.reconnect", [])
            emit(event="reconnect_sent", conn=self.conn_id)
            return
        if a.close_after_auth:
            emit(event="closing", conn=self.conn_id)
            self.close_gracefully()
            return
        if a.job_interval > 0:
            self.tasks.append(asyncio.create_task(self.job_ticker()))

    async def job_ticker(self):
        while not self.closing:
            await asyncio.sleep(self.args.job_interval)
            await self.send_job()

    async def after_accepted(self):
        a = self.args
        if a.new_job_after_shares and self.accepted == a.new_job_after_shares:
            await self.send_job()
        if a.reconnect_after_shares and self.accepted == a.reconnect_after_shares:
            await self.notify("client.reconnect", [])
            emit(event="reconnect_sent", conn=self.conn_id)
        if a.close_after_shares and self.accepted == a.close_after_shares:
            emit(event="closing", conn=self.conn_id)
            self.close_gracefully()
        if a.silent_after_shares and self.accepted == a.silent_after_shares:
            emit(event="silent", conn=self.conn_id)
            self.silent = True

    def close_gracefully(self):
        """Ends the connection the orderly way: our side is shut, the miner reads end-of-file."""
        self.closing = True
        try:
            self.writer.write_eof()
        except (OSError, RuntimeError):
            self.writer.close()

    # -- handling -------------------------------------------------------------------------
    async def run(self):
        emit(event="connected", conn=self.conn_id)
        try:
            while True:
                if self.closing:
                    # Drain what the miner still sends until it hangs up: closing a socket with
                    # unread data would reset the connection instead of closing it.
                    line = await asyncio.wait_for(self.reader.readline(), 5)
                else:
                    line = await self.reader.readline()
                if not line:
                    break
                if not line.endswith(b"\n"):
                    break
                if not self.closing:
                    await self.handle(line)
        except (ConnectionError, OSError, asyncio.LimitOverrunError, ValueError):
            pass
        finally:
            for t in self.tasks:
                t.cancel()
            emit(event="closed", conn=self.conn_id)
            try:
                self.writer.close()
            except Exception:  # already closed
                pass

    async def handle(self, line: bytes):
        try:
            msg = json.loads(line)
        except ValueError:
            emit(event="bad_line", conn=self.conn_id, line=line[:200].decode(errors="replace"))
            return
        if not isinstance(msg, dict):
            return
        method, msg_id, params = msg.get("method"), msg.get("id"), msg.get("params")
        if not isinstance(params, list):
            params = []
        emit(event="request", conn=self.conn_id, id=msg_id, method=method)
        if method == "mining.subscribe":
            self.subscribed = True
            emit(event="subscribe", conn=self.conn_id, params=params)
            await self.answer(msg_id, [[["mining.set_difficulty", "1"], ["mining.notify", "1"]],
                                       self.extranonce1.hex(), self.args.extranonce2_size])
            await self.send_difficulty()
            if self.args.ids_on_requests:
                await self.send_job()  # before the authorisation: its id 1 is not an answer
        elif method == "mining.suggest_difficulty":
            emit(event="suggest_difficulty", conn=self.conn_id, params=params)
            await self.answer(msg_id, True)
        elif method == "mining.authorize":
            await self.authorize(msg_id, params)
        elif method == "mining.hashrate":
            emit(event="hashrate", conn=self.conn_id, params=params)
            await self.answer(msg_id, True)
        elif method == "mining.submit":
            await self.submit(msg_id, params)
        else:
            await self.answer(msg_id, None, [20, "Unknown method", None])

    async def authorize(self, msg_id, params):
        user = params[0] if params and isinstance(params[0], str) else None
        if self.args.reject_authorize or not user:
            emit(event="authorize", conn=self.conn_id, user=user, ok=False)
            await self.answer(msg_id, False, [24, "Unauthorized worker", None])
            return
        self.authorized = True
        self.user = user
        emit(event="authorize", conn=self.conn_id, user=user, ok=True)
        await self.answer(msg_id, True)
        if self.args.ids_on_requests and self.job is not None:
            pass  # the job was already sent with the subscription
        else:
            await self.send_job()
        await self.after_authorize()

    def check_share(self, params):
        """None when the share is good, else the error list of the answer."""
        if not self.authorized:
            return [24, "Unauthorized worker", None], None
        if len(params) < 5 or not all(isinstance(p, str) for p in params[:5]):
            return [20, "Malformed submit", None], None
        _user, job_id, en2_hex, ntime_hex, nonce_hex = params[:5]
        if self.pool.job_owner.get(job_id, self.conn_id) != self.conn_id:
            emit(event="foreign_share", conn=self.conn_id, job_id=job_id,
                 owner=self.pool.job_owner[job_id])
        if self.job is None or job_id != self.job.job_id:
            return [21, "Job not found (=stale)", None], None
        try:
            en2 = bytes.fromhex(en2_hex)
            ntime = int(ntime_hex, 16)
            nonce = int(nonce_hex, 16)
        except ValueError:
            return [20, "Malformed submit", None], None
        if len(en2) != self.args.extranonce2_size:
            return [20, "Incorrect size of extranonce2", None], None
        if len(ntime_hex) != 8 or len(nonce_hex) != 8 or en2_hex != en2_hex.lower():
            return [20, "Malformed submit", None], None
        if ntime != self.job.ntime:
            return [20, "ntime out of range", None], None
        key = (job_id, en2, ntime, nonce)
        if key in self.seen:
            return [22, "Duplicate share", None], None
        header = self.job.header(self.extranonce1, en2, ntime, nonce)
        if self.job.version & 0x800 == 0:
            return [20, "This pool checks KYVHash shares only", None], None
        if self.pool.hasher is None:
            self.seen.add(key)
            return None, None  # unchecked: no library was given
        digest = self.pool.hasher(header)
        value = int.from_bytes(digest, "little")
        if value > share_target(self.difficulty):
            return [23, "Low difficulty share", None], digest
        self.seen.add(key)
        return None, digest

    async def submit(self, msg_id, params):
        error, digest = self.check_share(params)
        ok = error is None
        block = False
        if ok and digest is not None:
            target = nbits_target(self.job.nbits)
            block = target is not None and int.from_bytes(digest, "little") <= target
        emit(event="share", conn=self.conn_id, id=msg_id,
             job_id=params[1] if len(params) > 1 else None, accepted=ok, error=error,
             hash=digest[::-1].hex() if digest else None, block=block)
        if ok:
            self.accepted += 1
            self.pool.accepted_total += 1
        if self.args.deep_line and not self.deep_sent:
            # The first verdict comes as valid JSON nested 32,000 deep inside a line of 64,000
            # bytes: printing such an error back naively recurses once per level.
            self.deep_sent = True
            depth = 32000
            line = (b'{"id":%d,"result":null,"error":' % msg_id + b"[" * depth + b"]" * depth +
                    b"}\n")
            await self.send(None, raw=line)
            emit(event="deep_line_sent", conn=self.conn_id, bytes=len(line))
        elif self.args.unknown_ids:
            # An answer nobody asked for, then the real one twice: only the first may count.
            await self.answer(msg_id + 100000 if isinstance(msg_id, int) else 99999, True)
            await self.answer(msg_id, True if ok else None, error)
            await self.answer(msg_id, True if ok else None, error)
        else:
            await self.answer(msg_id, True if ok else None, error)
        if ok:
            await self.after_accepted()


def hex_bytes(text: str) -> bytes:
    try:
        return bytes.fromhex(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not hex: {text!r}") from None


def port_number(text: str) -> int:
    port = int(text)
    if not 0 <= port <= 65535:
        raise argparse.ArgumentTypeError(f"not a port (0 to 65535): {text}")
    return port


def build_parser() -> argparse.ArgumentParser:
    p = argparse.ArgumentParser(
        description="Stratum test pool for kyv-miner. Every event goes to standard output as one "
                    "JSON object a line; the first names the port. A bad setting ends it with "
                    "one line on standard error and exit status 2.")
    p.add_argument("--host", default="127.0.0.1",
                   help="address to listen on (default: %(default)s)")
    p.add_argument("--port", type=port_number, default=0,
                   help="TCP port to listen on; 0 picks a free one, named in the first line "
                        "(default: %(default)s)")
    p.add_argument("--lib", metavar="PATH",
                   help="the library's shared build (libkyvhash.so) that checks each share's "
                        "KYVHash; without it shares are accepted unchecked")
    p.add_argument("--difficulty", type=Fraction, default=Fraction(1, 2**20),
                   help="share difficulty, a fraction such as 1/1048576 or a decimal "
                        "(default: %(default)s)")
    p.add_argument("--algo", choices=sorted(VERSIONS), default="kyvhash",
                   help="block version of the jobs: kyvhash 0x20000800, sha3 0x20001000, "
                        "sha256d 0x20000000 (default: %(default)s)")
    p.add_argument("--nbits", type=lambda s: int(s, 16), default=0x1d00ffff, metavar="HEX",
                   help="the jobs' compact block target, in hex; a share at or below it is "
                        "reported as a block (default: 1d00ffff)")
    p.add_argument("--height", type=int, default=100000,
                   help="block height written into the coinbase (default: %(default)s)")
    p.add_argument("--extranonce1", type=hex_bytes, default=b"", metavar="HEX",
                   help="extranonce1 for every connection, in hex; default: the connection "
                        "number as 4 bytes")
    p.add_argument("--extranonce2-size", type=int, default=4,
                   help="size of the miner's extranonce2, in bytes (default: %(default)s)")
    p.add_argument("--branch", type=int, default=3,
                   help="merkle branch length, in nodes (default: %(default)s)")
    p.add_argument("--job-interval", type=float, default=0, metavar="SECONDS",
                   help="seconds between new jobs on each connection; 0: none on a timer "
                        "(default: %(default)s)")
    p.add_argument("--new-job-after-shares", type=int, default=0, metavar="N",
                   help="send a new job once a connection has N accepted shares; 0: never")
    p.add_argument("--delay-answers", type=float, default=0, metavar="SECONDS",
                   help="wait this many seconds before each answer (default: %(default)s)")
    p.add_argument("--reject-authorize", action="store_true",
                   help="refuse every mining.authorize")
    p.add_argument("--reconnect-after-auth", action="store_true",
                   help="send client.reconnect right after the authorisation")
    p.add_argument("--reconnect-after-shares", type=int, default=0, metavar="N",
                   help="send client.reconnect once a connection has N accepted shares; 0: never")
    p.add_argument("--close-after-auth", action="store_true",
                   help="close the connection right after the authorisation")
    p.add_argument("--close-after-shares", type=int, default=0, metavar="N",
                   help="close the connection once it has N accepted shares; 0: never")
    p.add_argument("--silent-after-shares", type=int, default=0, metavar="N",
                   help="send nothing more on a connection once it has N accepted shares; "
                        "0: never")
    p.add_argument("--overlong-line", action="store_true",
                   help="after authorising, send 70,000 bytes without a line feed")
    p.add_argument("--deep-line", action="store_true",
                   help="answer the first submit with an error nested 32,000 deep")
    p.add_argument("--ids-on-requests", action="store_true",
                   help="send set_difficulty with id 2 and notify with id 1")
    p.add_argument("--unknown-ids", action="store_true",
                   help="answer every submit twice and add an answer with an unknown id")
    return p


class SetupError(Exception):
    """A setting the pool cannot start with; its text is the one line it prints."""


def load_hasher(path: str) -> KyvHash:
    if not os.path.isfile(path):
        raise SetupError(f"--lib {path}: no such file")
    try:
        return KyvHash(path)
    except OSError as e:
        raise SetupError(f"--lib {path}: cannot be loaded ({e})") from None
    except AttributeError as e:
        raise SetupError(f"--lib {path}: not the KYVHash library ({e})") from None
    except RuntimeError as e:
        raise SetupError(f"--lib {path}: {e}") from None


async def main(args) -> None:
    args.version = VERSIONS[args.algo]
    hasher = load_hasher(args.lib) if args.lib else None
    pool = Pool(args, hasher)

    async def on_client(reader, writer):
        await Connection(pool, reader, writer).run()

    try:
        server = await asyncio.start_server(on_client, args.host, args.port, limit=1 << 20)
    except OSError as e:
        raise SetupError(f"cannot listen on {args.host}:{args.port}: "
                         f"{e.strerror or e}") from None
    port = server.sockets[0].getsockname()[1]
    emit(event="listening", host=args.host, port=port, hashing=hasher is not None)
    async with server:
        await server.serve_forever()


if __name__ == "__main__":
    status = 0
    try:
        asyncio.run(main(build_parser().parse_args()))
    except KeyboardInterrupt:
        pass
    except SetupError as e:
        print(f"kyv_test_pool: {e}", file=sys.stderr, flush=True)
        status = 2
    os._exit(status)
