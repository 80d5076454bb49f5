#!/usr/bin/env python3
"""Runs two kq-counter binaries side by side and compares their replies byte for byte.

    python3 scripts/same_replies.py OLD_BIN NEW_BIN [--keep]

(scripts/same-replies.sh runs this.) One site is made once, by OLD_BIN's own
`init` (a counter in the site folder and one in news/, with pages, files and
links of every kind the server treats apart), and copied whole, so that both
servers start from the same bytes. Each binary serves its own copy, on a
port the system picks, with the same config (trusted_proxies = 127.0.0.1, so
X-Forwarded-For plays distinct visitors) and the same fake wall clock: a
frozen time, read from one file by both through libfaketime, a second later
for each case (the monotonic clock stays real, for the servers' timers).
Each case of the table below goes over a new TCP connection, first to the
old server, then to the new one, in the same order; a case may pipeline
several requests on its one connection. The raw bytes each server sends
back are compared, together with whether it closed the connection after
them. Then both servers stop (their exit status is compared), and so are the
rows each counter was left with (`kq-counter export`, by NEW_BIN). The
servers' logs are not compared.

The cases run on the day before today (visitors counted, a statistics page
with their rows), then the clock moves on to today (the first visitor of the
new day clears the old rows), so both the first-of-day and the ordinary
paths are seen. The dates are derived from the real date at each run.

Left aside, as they differ between two runs of one binary:
  - the session id: the value of the KQSESSIONID cookie in Set-Cookie (128
    random bits), and any session id a server handed out wherever else it
    shows in a reply; each is replaced by <session N>, N counting the ids in
    the order that server handed them out, so a session handed out by one
    server and not the other still shows;
  - the value of a Date header (the servers send none today; it would be the
    time of sending).
Nothing else is: the clock is the same frozen time for both, the files
(their modes and times included) are copies of one another, and the
statistics page's visitor times come from that clock.

Prints one line per case (same / DIFFERENT) and a diff for each difference.
Exit status: 0 when every reply is the same, 1 when any differs, 2 when the
check could not run. --keep keeps the work folder (the sites, the servers'
logs, each case's replies in replies-old/ and replies-new/) and says where
it is.
"""

import datetime
import difflib
import os
import re
import select
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

PASSWORD = "qzxmwkrt"
FAKETIME_LIBRARIES = [
    "/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1",
    "/usr/lib/aarch64-linux-gnu/faketime/libfaketime.so.1",
]
SESSION_COOKIE = re.compile(rb"KQSESSIONID=([0-9A-Za-z]+)")
DATE_HEADER = re.compile(rb"(?im)^(Date:)[^\r\n]*")


class CheckFailed(Exception):
    """The check could not run (exit status 2)."""


# ---------------------------------------------------------------------------
# The site

def write(path, data, mode=None):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data if isinstance(data, bytes) else data.encode("utf-8"))
    if mode is not None:
        os.chmod(path, mode)


def page(body, head="<meta charset=\"gb2312\">"):
    return ("<!DOCTYPE html>\n<html>\n<head>" + head + "<title>t</title></head>\n<body>\n" +
            body + "\n</body>\n</html>\n")


def plant_site(site):
    """The files served, the pages with includes, and what is never served."""
    w = lambda rel, data: write(os.path.join(site, rel), data)
    # index.html is init's own sample page (an include of the counter).
    w("plain.html", page("<p>No counter here.</p>"))
    w("plain.htm", page("<p>An .htm page.</p>"))
    w("counted.html", page("<p>A: <!--#include virtual=\"KQ_Counter/Default\" --></p>"))
    w("rooted.html", page("<p><!--#include virtual=\"/KQ_Counter/Default\" --></p>"))
    w("twice.html", page("<p><!--#include virtual=\"KQ_Counter/Default\" --></p>"
                         "<p><!--#include   virtual = \"KQ_Counter/Default\"   --></p>"))
    w("item.html", page("<div><!--#include virtual=\"KQ_Counter/Default?WCI=VIEW\" --></div>"))
    w("db-add.html", page("<p>[<!--#include virtual=\"KQ_Counter/Default?WCI=DB_ADD\" -->]</p>"))
    w("unknown-item.html", page("<p>[<!--#include virtual=\"KQ_Counter/Default?WCI=NOPE\" -->]</p>"))
    w("unknown-component.html", page("<p>[<!--#include virtual=\"KQ_Counter/Nope\" -->]</p>"))
    w("missing-folder.html", page("<p>[<!--#include virtual=\"nowhere/KQ_Counter/Default\" -->]</p>"))
    w("other-directives.html", page("<p><!--#echo var=\"DATE_LOCAL\" --> <!--#include file=\"x\" -->"
                                    " <!--#include virtual=\"KQ_Counter/Default\" --></p>"))
    w("utf8.html", page("<p>计数: <!--#include virtual=\"KQ_Counter/Default\" --></p>",
                        head="<meta charset=\"utf-8\">"))
    w("http-equiv.html", page("<p><!--#include virtual=\"KQ_Counter/Default\" --></p>",
                              head="<meta http-equiv=\"Content-Type\" content=\"text/html; charset=GBK\">"))
    w("undeclared.html", "<html><body><!--#include virtual=\"KQ_Counter/Default\" --></body></html>\n")
    w("latin1.html", page("<p><!--#include virtual=\"KQ_Counter/Default\" --></p>",
                          head="<meta charset=\"iso-8859-1\">"))
    w("news/index.html", page("<p>News: <!--#include virtual=\"KQ_Counter/Default\" --></p>"))
    w("news/to-root.html", page("<p><!--#include virtual=\"/KQ_Counter/Default\" --></p>"))
    w("docs/index.htm", page("<p>Docs.</p>"))
    w("docs/a page.txt", "a page with a blank in its name\n")
    w("empty/.keep", "")
    w("style.css", "body { color: #333; }\n")
    w("app.js", "console.log('kq');\n")
    w("data.json", "{\"a\": 1}\n")
    w("notes.txt", "plain text\n")
    w("noext", "no extension\n")
    w("image.png", bytes(range(256)) * 4)
    w("big.bin", bytes((i * 7) % 251 for i in range(300000)))
    w("public/a.txt", "a")
    # Never served: the database's companions, the rest of a KQ_Counter
    # folder, dot-files, links out of the site and to the database.
    w("KQ_Counter/derediz.mdb-wal", "kq-wal-bytes")
    w("KQ_Counter/notes.txt", "kq-folder-notes")
    w(".env", "kq-dot-secret")
    w(".hidden/file.txt", "kq-hidden")
    os.symlink("/etc/passwd", os.path.join(site, "public", "passwd.txt"))
    os.symlink("../KQ_Counter/derediz.mdb", os.path.join(site, "public", "db.txt"))
    os.symlink("../notes.txt", os.path.join(site, "public", "notes-link.txt"))


# ---------------------------------------------------------------------------
# The table of requests

HOST = "Host: 127.0.0.1\r\n"


def get(target, *headers, method="GET", version="HTTP/1.1", host=True):
    return (method + " " + target + " " + version + "\r\n" + (HOST if host else "") +
            "".join(h + "\r\n" for h in headers) + "\r\n")


def fwd(address):
    return "X-Forwarded-For: " + address


# Each case: (name, [request, ...]) sent at once on one connection; a request
# is a str (its bytes as Latin-1) and "{session}" in it is the last session
# id that server handed out. A case named "@clock ..." is no request: it sets
# the clock ("yesterday" or "today").
def cases():
    c = []
    add = lambda name, *requests: c.append((name, list(requests)))
    add("@clock yesterday")
    # Static files.
    add("static: /plain.html", get("/plain.html"))
    add("static: /plain.htm", get("/plain.htm"))
    add("static: /style.css", get("/style.css"))
    add("static: /app.js", get("/app.js"))
    add("static: /data.json", get("/data.json"))
    add("static: /notes.txt", get("/notes.txt"))
    add("static: /noext", get("/noext"))
    add("static: /image.png", get("/image.png"))
    add("static: /big.bin", get("/big.bin"))
    add("static: /docs/a%20page.txt", get("/docs/a%20page.txt"))
    add("static: /public/notes-link.txt (a link inside the site)", get("/public/notes-link.txt"))
    add("static: /docs (folder without slash)", get("/docs"))
    add("static: /docs?x=1 (folder without slash, query)", get("/docs?x=1"))
    add("static: /docs/ (its index.htm)", get("/docs/"))
    add("static: /empty/ (folder without index)", get("/empty/"))
    add("static: /missing.html", get("/missing.html"))
    add("static: /missing/", get("/missing/"))
    add("static: /plain.html?q=1", get("/plain.html?q=1"))
    add("static: /Plain.HTML (case)", get("/Plain.HTML"))
    add("static: absolute-form target", get("http://127.0.0.1/plain.html"))
    add("static: /./plain.html", get("/./plain.html"))
    add("static: /docs/../plain.html", get("/docs/../plain.html"))
    add("static: //plain.html", get("//plain.html"))
    add("static: /%70lain.html", get("/%70lain.html"))
    add("static: /plain.html%", get("/plain.html%"))
    # Refused paths.
    for target in ["/KQ_Counter/derediz.mdb", "/KQ_Counter/DEREDIZ.MDB", "/kq_counter/Derediz.Mdb",
                   "/KQ_Counter/derediz.mdb-wal", "/KQ_Counter/derediz.mdb-shm",
                   "/KQ_Counter/derediz.mdb-journal", "/KQ_Counter/derediz%2emdb",
                   "/KQ_Counter%2fderediz.mdb", "/public/..%2fKQ_Counter/derediz.mdb",
                   "/public/%2e%2e/KQ_Counter/derediz.mdb", "/KQ_Counter/notes.txt",
                   "/KQ_Counter/", "/KQ_Counter", "/news/KQ_Counter/derediz.mdb", "/.env",
                   "/%2eenv", "/.hidden/file.txt", "/public/passwd.txt", "/public/db.txt",
                   "/public\\a.txt", "/public/a.txt%00", "/../../etc/passwd",
                   "/..%2f..%2fetc/passwd", "/public/../../etc/passwd"]:
        add("refused: " + target, get(target))
    # Counter URLs: a new visitor, the same one again, others by X-Forwarded-For.
    add("counter: new visitor 127.0.0.1", get("/KQ_Counter/Default"))
    add("counter: same visitor again", get("/KQ_Counter/Default"))
    add("counter: same visitor with its cookie", get("/KQ_Counter/Default", "Cookie: KQSESSIONID={session}"))
    add("counter: new visitor 192.0.2.10", get("/KQ_Counter/Default", fwd("192.0.2.10")))
    add("counter: 192.0.2.10 again", get("/KQ_Counter/Default", fwd("192.0.2.10")))
    add("counter: new visitor 2001:db8::7", get("/KQ_Counter/Default", fwd("2001:db8::7")))
    add("counter: forwarded chain", get("/KQ_Counter/Default", fwd("198.51.100.1, 192.0.2.11")))
    add("counter: garbage forwarded", get("/KQ_Counter/Default", fwd("not-an-address")))
    add("counter: /KQ_Counter/Default?x=1", get("/KQ_Counter/Default?x=1", fwd("192.0.2.12")))
    add("counter: /kq_counter/default (case)", get("/kq_counter/default", fwd("192.0.2.13")))
    add("counter: /news/KQ_Counter/Default", get("/news/KQ_Counter/Default", fwd("192.0.2.10")))
    add("counter: /nowhere/KQ_Counter/Default", get("/nowhere/KQ_Counter/Default"))
    add("counter: /KQ_Counter/Nope", get("/KQ_Counter/Nope"))
    # Counted pages.
    add("page: / (init's sample page)", get("/", fwd("192.0.2.20")))
    add("page: /index.html, same visitor", get("/index.html", fwd("192.0.2.20")))
    add("page: /counted.html", get("/counted.html", fwd("192.0.2.21")))
    add("page: /rooted.html", get("/rooted.html", fwd("192.0.2.22")))
    add("page: /twice.html", get("/twice.html", fwd("192.0.2.23")))
    add("page: /item.html (include of VIEW)", get("/item.html", fwd("192.0.2.24")))
    add("page: /db-add.html (include of DB_ADD)", get("/db-add.html", fwd("192.0.2.25")))
    add("page: /unknown-item.html", get("/unknown-item.html"))
    add("page: /unknown-component.html", get("/unknown-component.html"))
    add("page: /missing-folder.html", get("/missing-folder.html"))
    add("page: /other-directives.html", get("/other-directives.html", fwd("192.0.2.26")))
    add("page: /utf8.html", get("/utf8.html", fwd("192.0.2.27")))
    add("page: /http-equiv.html", get("/http-equiv.html", fwd("192.0.2.28")))
    add("page: /undeclared.html", get("/undeclared.html", fwd("192.0.2.29")))
    add("page: /latin1.html", get("/latin1.html", fwd("192.0.2.30")))
    add("page: /news/", get("/news/", fwd("192.0.2.31")))
    add("page: /news/to-root.html", get("/news/to-root.html", fwd("192.0.2.31")))
    # Items.
    add("item: ?WCI=VIEW", get("/KQ_Counter/Default?WCI=VIEW"))
    add("item: ?WCI=view", get("/KQ_Counter/Default?WCI=view"))
    add("item: ?WCI=VIEW&x=1", get("/KQ_Counter/Default?WCI=VIEW&x=1"))
    add("item: /news ?WCI=VIEW", get("/news/KQ_Counter/Default?WCI=VIEW"))
    add("item: ?WCI=NOPE", get("/KQ_Counter/Default?WCI=NOPE"))
    add("item: ?WCI=", get("/KQ_Counter/Default?WCI="))
    add("item: ?WCI=DB_ADD", get("/KQ_Counter/Default?WCI=DB_ADD", fwd("192.0.2.40")))
    add("item: ?WCI=DB_ADD again", get("/KQ_Counter/Default?WCI=DB_ADD", fwd("192.0.2.40")))
    add("item: /nowhere ?WCI=VIEW", get("/nowhere/KQ_Counter/Default?WCI=VIEW"))
    # HEAD of each kind.
    add("HEAD static", get("/plain.html", method="HEAD"))
    add("HEAD folder without slash", get("/docs", method="HEAD"))
    add("HEAD missing", get("/missing.html", method="HEAD"))
    add("HEAD refused", get("/KQ_Counter/derediz.mdb", method="HEAD"))
    add("HEAD counted page", get("/counted.html", fwd("192.0.2.50"), method="HEAD"))
    add("HEAD counter, new visitor", get("/KQ_Counter/Default", fwd("192.0.2.51"), method="HEAD"))
    add("HEAD counter, known visitor", get("/KQ_Counter/Default", method="HEAD"))
    add("HEAD ?WCI=VIEW", get("/KQ_Counter/Default?WCI=VIEW", method="HEAD"))
    add("HEAD ?WCI=DB_ADD", get("/KQ_Counter/Default?WCI=DB_ADD", method="HEAD"))
    add("HEAD unknown component", get("/KQ_Counter/Nope", method="HEAD"))
    # Errors.
    add("error: POST", get("/plain.html", "Content-Length: 3", method="POST") + "abc")
    add("error: POST to the counter", get("/KQ_Counter/Default", "Content-Length: 0", method="POST"))
    add("error: DELETE", get("/plain.html", method="DELETE"))
    add("error: OPTIONS *", get("*", method="OPTIONS"))
    add("error: PUT with a body", get("/plain.html", "Content-Length: 1", method="PUT") + "z")
    add("error: request line without version", "GET /plain.html\r\n\r\n")
    add("error: request line of one word", "GARBAGE\r\n\r\n")
    add("error: blank in target", "GET /a b HTTP/1.1\r\n" + HOST + "\r\n")
    add("error: HTTP/1.1 without Host", get("/plain.html", host=False))
    add("error: two Hosts", get("/plain.html", "Host: other"))
    add("error: HTTP/2.0", get("/plain.html", version="HTTP/2.0"))
    add("version: HTTP/1.2", get("/plain.html", version="HTTP/1.2"))
    add("error: bare LF", "GET /plain.html HTTP/1.1\nHost: 127.0.0.1\n\n")
    add("error: bare LF, counter", "GET /KQ_Counter/Default HTTP/1.1\nHost: 127.0.0.1\n\n")
    add("error: lone CR", "GET /plain.html HTTP/1.1\r\nHost: 127.0.0.1\rX: y\r\n\r\n")
    add("error: folded header", get("/plain.html", "X: a", " folded"))
    add("error: Content-Length twice", get("/", "Content-Length: 2", "Content-Length: 2") + "ab")
    add("error: chunked and Content-Length",
        get("/", "Transfer-Encoding: chunked", "Content-Length: 2"))
    add("error: GET with a body", get("/", "Content-Length: 2") + "ab")
    add("error: request line too long", get("/" + "x" * 20000))
    add("error: header too long", get("/", "X: " + "y" * 20000))
    add("error: too many headers", get("/", *["X-%d: v" % i for i in range(120)]))
    add("framing: empty lines before the request", "\r\n\r\n" + get("/plain.html"))
    # HTTP/1.0.
    add("1.0: static", get("/plain.html", version="HTTP/1.0", host=False))
    add("1.0: static, keep-alive", get("/plain.html", "Connection: keep-alive", version="HTTP/1.0",
                                       host=False))
    add("1.0: counter", get("/KQ_Counter/Default", fwd("192.0.2.60"), version="HTTP/1.0"))
    add("1.0: counter, keep-alive", get("/KQ_Counter/Default", fwd("192.0.2.60"),
                                        "Connection: keep-alive", version="HTTP/1.0"))
    add("1.0: counted page, keep-alive", get("/counted.html", fwd("192.0.2.61"),
                                             "Connection: keep-alive", version="HTTP/1.0"))
    add("1.0: ?WCI=VIEW", get("/KQ_Counter/Default?WCI=VIEW", version="HTTP/1.0"))
    add("1.0: folder without slash", get("/docs", version="HTTP/1.0"))
    add("1.0: missing, keep-alive", get("/missing.html", "Connection: keep-alive", version="HTTP/1.0"))
    add("1.1: Connection: close", get("/plain.html", "Connection: close"))
    add("1.1: counter, Connection: close", get("/KQ_Counter/Default", "Connection: close"))
    # Pipelined requests on one connection.
    add("pipelined: static, counter, page, statistics",
        get("/plain.html"), get("/KQ_Counter/Default", fwd("192.0.2.70")),
        get("/counted.html", fwd("192.0.2.71")), get("/KQ_Counter/Default?WCI=VIEW"))
    add("pipelined: HEAD between GETs",
        get("/style.css"), get("/KQ_Counter/Default", method="HEAD"), get("/missing.html"))
    add("pipelined: ending with Connection: close",
        get("/plain.html"), get("/KQ_Counter/Default", fwd("192.0.2.72"), "Connection: close"),
        get("/plain.htm"))
    add("pipelined: an error in the middle",
        get("/plain.html"), get("/", "Content-Length: 2", "Content-Length: 2") + "ab", get("/plain.htm"))
    add("pipelined: 1.0 keep-alive twice",
        get("/plain.html", "Connection: keep-alive", version="HTTP/1.0"),
        get("/KQ_Counter/Default", fwd("192.0.2.73"), "Connection: keep-alive", version="HTTP/1.0"))
    add("item: ?WCI=VIEW after yesterday's visits", get("/KQ_Counter/Default?WCI=VIEW"))
    # A new day: the first visitor clears yesterday's rows.
    add("@clock today")
    add("today: known yesterday, 127.0.0.1", get("/KQ_Counter/Default"))
    add("today: 127.0.0.1 again", get("/KQ_Counter/Default"))
    add("today: ?WCI=VIEW, first", get("/KQ_Counter/Default?WCI=VIEW"))
    add("today: counted page, 192.0.2.10", get("/counted.html", fwd("192.0.2.10")))
    add("today: new visitor 192.0.2.80", get("/KQ_Counter/Default", fwd("192.0.2.80")))
    add("today: /news/ first of its day", get("/news/", fwd("192.0.2.81")))
    add("today: /news ?WCI=VIEW", get("/news/KQ_Counter/Default?WCI=VIEW"))
    add("today: pipelined visitors",
        *[get("/KQ_Counter/Default", fwd("192.0.2.%d" % (90 + i % 3))) for i in range(6)])
    add("today: ?WCI=VIEW", get("/KQ_Counter/Default?WCI=VIEW"))
    # Enough visitors for a statistics page past 64 KiB, which is sent as it
    # is made.
    for n in range(4):
        add("today: 100 new visitors, pipelined (%d)" % (n + 1),
            *[get("/KQ_Counter/Default", fwd("198.18.%d.%d" % (n, i + 1))) for i in range(100)])
    add("today: long ?WCI=VIEW", get("/KQ_Counter/Default?WCI=VIEW"))
    add("today: long ?WCI=VIEW, HEAD", get("/KQ_Counter/Default?WCI=VIEW", method="HEAD"))
    add("today: long ?WCI=VIEW, HTTP/1.0", get("/KQ_Counter/Default?WCI=VIEW", version="HTTP/1.0"))
    add("today: long ?WCI=VIEW, HTTP/1.0 keep-alive",
        get("/KQ_Counter/Default?WCI=VIEW", "Connection: keep-alive", version="HTTP/1.0"))
    add("today: long ?WCI=VIEW, pipelined between GETs",
        get("/plain.html"), get("/KQ_Counter/Default?WCI=VIEW"), get("/KQ_Counter/Default"))
    add("today: page including the long ?WCI=VIEW", get("/item.html"))
    return c


# ---------------------------------------------------------------------------
# Talking to a server

def is_head(request):
    return request.startswith("HEAD ")


def read_some(sock, buf, deadline):
    """Reads more into buf; False at end of stream. Raises TimeoutError."""
    left = deadline - time.monotonic()
    if left <= 0:
        raise TimeoutError
    ready, _, _ = select.select([sock], [], [], left)
    if not ready:
        raise TimeoutError
    try:
        data = sock.recv(65536)
    except ConnectionResetError:
        return False
    if not data:
        return False
    buf.extend(data)
    return True


def reply_length(buf, start, head_request):
    """The end of the reply that begins at `start` in buf, or None while it is
    incomplete, or -1 when it runs to the end of the stream."""
    head_end = buf.find(b"\r\n\r\n", start)
    if head_end < 0:
        return None
    body = head_end + 4
    head = bytes(buf[start:head_end]).decode("latin-1")
    lines = head.split("\r\n")
    status = int(lines[0].split(" ")[1]) if len(lines[0].split(" ")) > 1 else 0
    fields = {}
    for line in lines[1:]:
        name, _, value = line.partition(":")
        fields.setdefault(name.strip().lower(), value.strip())
    if head_request or status in (204, 304) or 100 <= status < 200:
        return body
    if "chunked" in fields.get("transfer-encoding", "").lower():
        at = body
        while True:
            line_end = buf.find(b"\r\n", at)
            if line_end < 0:
                return None
            size = int(bytes(buf[at:line_end]).split(b";")[0], 16)
            at = line_end + 2
            if size == 0:
                trailer_end = buf.find(b"\r\n\r\n", at - 2)
                return None if trailer_end < 0 else trailer_end + 4
            at += size + 2
            if at > len(buf):
                return None
    if "content-length" in fields:
        end = body + int(fields["content-length"])
        return end if end <= len(buf) else None
    return -1


def closes_after(buf, start):
    """Whether the reply at `start` says the server closes after it."""
    head = bytes(buf[start:buf.find(b"\r\n\r\n", start)]).decode("latin-1").lower()
    if re.search(r"\r\nconnection:\s*close", head):
        return True
    return head.startswith("http/1.0") and not re.search(r"\r\nconnection:\s*keep-alive", head)


def exchange(port, requests):
    """Sends the requests at once on one connection; the replies' bytes, in
    order, and what became of the connection."""
    sock = socket.create_connection(("127.0.0.1", port), timeout=10)
    try:
        data = "".join(requests).encode("latin-1")
        sock.setblocking(False)
        sent = 0
        buf = bytearray()
        open_ = True
        deadline = time.monotonic() + 30
        # Send while reading, so a server that answers a large head early
        # (and closes) is read, not blocked on.
        while sent < len(data) and open_:
            _, writable, _ = select.select([], [sock], [], 0.05)
            if writable:
                try:
                    sent += sock.send(data[sent:sent + 65536])
                except (BrokenPipeError, ConnectionResetError):
                    break
            ready, _, _ = select.select([sock], [], [], 0)
            if ready:
                open_ = read_some(sock, buf, deadline)
            if time.monotonic() > deadline:
                raise TimeoutError
        replies = []
        start = 0
        wanted = [is_head(r) for r in requests]
        ending = "left open"
        while len(replies) < len(requests):
            end = reply_length(buf, start, wanted[len(replies)]) if start < len(buf) else None
            if end is None:
                if not open_:
                    break
                try:
                    open_ = read_some(sock, buf, deadline)
                except TimeoutError:
                    ending = "no complete reply within 30 s"
                    break
                continue
            if end == -1:
                if open_:
                    try:
                        while read_some(sock, buf, deadline):
                            pass
                    except TimeoutError:
                        pass
                open_ = False
                end = len(buf)
            replies.append(bytes(buf[start:end]))
            closing = end == len(buf) and not open_
            start = end
            if closing or closes_after(buf, end - len(replies[-1])):
                break
        # Whether the server closes now: at once when its reply said so (or
        # it said nothing and sent no more), else within a moment.
        if ending == "left open":
            expect_close = not replies or closes_after(buf, start - len(replies[-1]))
            wait = 5.0 if expect_close else 0.15
            until = time.monotonic() + wait
            try:
                while open_:
                    open_ = read_some(sock, buf, until)
            except TimeoutError:
                pass
            ending = "closed by the server" if not open_ else "left open"
        if start < len(buf):
            replies.append(b"<bytes after the last reply>\r\n" + bytes(buf[start:]))
        return replies, ending
    finally:
        sock.close()


# ---------------------------------------------------------------------------
# The servers

class Server:
    def __init__(self, name, binary, site, env, log_path):
        self.name = name
        self.log_path = log_path
        self.lines = []
        self.sessions = []  # session ids handed out, in order
        self.log = open(log_path, "wb")
        self.proc = subprocess.Popen(
            [binary, "serve", site, "--listen", "127.0.0.1:0", "--threads", "2"],
            env=env, stdin=subprocess.DEVNULL, stdout=self.log, stderr=subprocess.PIPE)
        self.listening = threading.Event()
        self.port = None
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()
        if not self.listening.wait(30) or self.port is None:
            self.stop()
            raise CheckFailed("%s server did not start listening; its log:\n%s" %
                              (name, self.log_text()))

    def _read(self):
        for raw in self.proc.stderr:
            self.log.write(raw)
            self.log.flush()
            line = raw.decode("utf-8", "replace")
            self.lines.append(line)
            m = re.search(r"listening on \S*:(\d+)", line)
            if m and self.port is None:
                self.port = int(m.group(1))
                self.listening.set()
        self.listening.set()

    def log_text(self):
        return "".join(self.lines[-40:])

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(15)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.reader.join(5)
        self.log.close()
        return self.proc.returncode


def normalize(reply, server):
    """The reply with what differs between two runs left aside (see the top)."""
    for m in SESSION_COOKIE.finditer(reply):
        sid = m.group(1)
        if sid not in server.sessions:
            server.sessions.append(sid)
    reply = DATE_HEADER.sub(rb"\1 <date>", reply)
    for n, sid in enumerate(server.sessions):
        reply = reply.replace(sid, b"<session %d>" % (n + 1))
    return reply


def shown(data):
    """Lines of bytes for a diff: ASCII as it is, the rest as \\xNN, CR as \\r."""
    out = []
    for line in data.split(b"\n"):
        text = "".join(chr(b) if 32 <= b < 127 or b == 9 else
                       ("\\r" if b == 13 else "\\x%02x" % b) for b in line)
        out.append(text)
    return out


def show_diff(name, old, new, out):
    diff = difflib.unified_diff(shown(old), shown(new), "old: " + name, "new: " + name,
                                n=2, lineterm="")
    for n, line in enumerate(diff):
        if n >= 200:
            out.write("    ... (diff cut at 200 lines)\n")
            break
        out.write("    " + (line if len(line) <= 400 else line[:400] + " ...") + "\n")


def record(replies, ending):
    return b"".join(b"--- reply %d ---\n" % (i + 1) + r + b"\n" for i, r in enumerate(replies)) + \
        b"--- connection: " + ending.encode() + b" ---\n"


# ---------------------------------------------------------------------------

def faketime_library():
    for path in FAKETIME_LIBRARIES:
        if os.path.exists(path):
            return path
    raise CheckFailed("libfaketime is not installed (Debian package faketime; "
                      "scripts/install-deps.sh installs it)")


def run(old_bin, new_bin, keep):
    for b in (old_bin, new_bin):
        if not (os.path.isfile(b) and os.access(b, os.X_OK)):
            raise CheckFailed("not an executable file: " + b)
    library = faketime_library()
    work = tempfile.mkdtemp(prefix="kq-same-replies-")
    servers = []
    out = sys.stdout
    try:
        today = datetime.datetime.now(datetime.timezone.utc).date()
        noon = datetime.time(12, 0, 0)
        days = {"yesterday": datetime.datetime.combine(today - datetime.timedelta(days=1), noon),
                "today": datetime.datetime.combine(today, noon)}
        clock_file = os.path.join(work, "clock")
        # The frozen time of each case: a second later than the one before,
        # so that every visit has a time of its own.
        day = days["yesterday"]
        set_clock = lambda at: write(clock_file, at.strftime("%Y-%m-%d %H:%M:%S") + "\n")
        set_clock(day)
        config = os.path.join(work, "kq-counter.conf")
        write(config, "trusted_proxies = 127.0.0.1\n", mode=0o600)
        env = {k: v for k, v in os.environ.items() if not k.startswith(("KQ_COUNTER_", "FAKETIME"))}
        env.pop("LD_PRELOAD", None)
        env.update({"KQ_COUNTER_CONFIG": config, "KQ_COUNTER_DB_PASSWORD": PASSWORD, "TZ": "UTC",
                    "HOME": work, "LD_PRELOAD": library, "FAKETIME_TIMESTAMP_FILE": clock_file,
                    "FAKETIME_NO_CACHE": "1", "FAKETIME_DONT_FAKE_MONOTONIC": "1"})

        site = os.path.join(work, "site")
        os.makedirs(site)
        for folder in (site, os.path.join(site, "news")):
            r = subprocess.run([old_bin, "init", folder], env=env, capture_output=True)
            if r.returncode != 0:
                raise CheckFailed("init %s failed: %s" % (folder, r.stderr.decode("utf-8", "replace")))
        plant_site(site)
        sites = {}
        for name in ("old", "new"):
            sites[name] = os.path.join(work, "site-" + name)
            subprocess.run(["cp", "-a", site, sites[name]], check=True)

        tmp = {}
        for name in ("old", "new"):
            tmp[name] = os.path.join(work, "tmp-" + name)
            os.makedirs(tmp[name])
        old = Server("old", old_bin, sites["old"], dict(env, TMPDIR=tmp["old"]),
                     os.path.join(work, "old.log"))
        servers.append(old)
        new = Server("new", new_bin, sites["new"], dict(env, TMPDIR=tmp["new"]),
                     os.path.join(work, "new.log"))
        servers.append(new)

        differ = 0
        total = 0
        for name, requests in cases():
            if name.startswith("@clock "):
                day = days[name.split(" ", 1)[1]]
                continue
            set_clock(day + datetime.timedelta(seconds=total))
            got = []
            for server in (old, new):
                filled = [r.replace("{session}", server.sessions[-1].decode() if server.sessions
                                    else "none") for r in requests]
                try:
                    replies, ending = exchange(server.port, filled)
                except OSError as e:  # refused, reset before a byte came
                    replies, ending = [], "failed: %s" % (e.strerror or type(e).__name__)
                got.append(normalize(record(replies, ending), server))
                if keep:
                    write(os.path.join(work, "replies-" + server.name, "%03d" % (total + 1)),
                          name.encode() + b"\n" + got[-1])
            total += 1
            if got[0] == got[1]:
                out.write("same       %s\n" % name)
            else:
                differ += 1
                out.write("DIFFERENT  %s\n" % name)
                show_diff(name, got[0], got[1], out)
            out.flush()

        codes = [s.stop() for s in servers]
        total += 1
        if codes[0] == codes[1]:
            out.write("same       the servers' exit status on SIGTERM (%s)\n" % codes[0])
        else:
            differ += 1
            out.write("DIFFERENT  the servers' exit status on SIGTERM: old %s, new %s\n" % tuple(codes))
        # The rows each counter was left with.
        for folder in ("", "news"):
            rows = []
            for name in ("old", "new"):
                r = subprocess.run([new_bin, "export", os.path.join(sites[name], folder)], env=env,
                                   capture_output=True)
                rows.append(r.stdout + r.stderr + b"exit %d\n" % r.returncode)
            label = "rows of the counter in /%s at the end (export)" % folder
            total += 1
            if rows[0] == rows[1]:
                out.write("same       %s\n" % label)
            else:
                differ += 1
                out.write("DIFFERENT  %s\n" % label)
                show_diff(label, rows[0], rows[1], out)
        out.write("\n%d of %d the same%s\n" % (total - differ, total,
                                             "" if differ == 0 else "; %d DIFFERENT" % differ))
        if keep:
            out.write("work folder kept: %s\n" % work)
        return 0 if differ == 0 else 1
    finally:
        for s in servers:
            if s.proc.poll() is None:
                s.stop()
        if not keep:
            shutil.rmtree(work, ignore_errors=True)


def main(argv):
    args = [a for a in argv if a != "--keep"]
    if len(args) != 2:
        sys.stderr.write("usage: same-replies.sh OLD_BIN NEW_BIN [--keep]\n")
        return 2
    # A signal ends the run through the cleanup above.
    def stop(signum, frame):
        raise KeyboardInterrupt
    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGHUP, stop)
    try:
        return run(os.path.abspath(args[0]), os.path.abspath(args[1]), "--keep" in argv)
    except CheckFailed as e:
        sys.stderr.write("same-replies: %s\n" % e)
        return 2
    except KeyboardInterrupt:
        sys.stderr.write("same-replies: stopped\n")
        return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
