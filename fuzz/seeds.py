#!/usr/bin/env python3
"""Writes the seed corpora of the request and form_body fuzz targets into fuzz/corpus/<target>/.

The seeds are requests and bodies that the tests send, one file each, named after the
case. Those of script, substitute and resolve are written by velk-seeds from the tests'
own case tables (tests/support/cases/); the request and form body tests still build their
cases in place (with their multipart builder), so their seeds are held here."""
import os
import shutil

HERE = os.path.dirname(os.path.abspath(__file__))
B = "----VelkFuzz"


def multipart(*parts, boundary=B, close=True):
    body = ""
    for p in parts:
        body += "--" + boundary + "\r\n" + p
    if close:
        body += "--" + boundary + "--\r\n"
    return body


def field(name, value):
    return 'Content-Disposition: form-data; name="%s"\r\n\r\n%s\r\n' % (name, value)


def file(name, filename, content, ctype="application/octet-stream"):
    return ('Content-Disposition: form-data; name="%s"; filename="%s"\r\nContent-Type: %s\r\n\r\n%s\r\n'
            % (name, filename, ctype, content))


REQUEST = {
    "get-root": "GET / HTTP/1.1\r\nHost: x\r\n\r\n",
    "get-page-query": "GET /page.velk?x=1&b=2 HTTP/1.1\r\nHost: x\r\n\r\n",
    "get-jpg-query": "GET /docs/a.JPG?x=1 HTTP/1.1\r\n\r\n",
    "empty-first-line": "\r\n",
    "no-protocol": "GET /index.html\r\n\r\n",
    "two-blanks": "GET  /index.html HTTP/1.1\r\n\r\n",
    "head": "HEAD / HTTP/1.1\r\n\r\n",
    "lower-get": "get / HTTP/1.1\r\n\r\n",
    "lone-lf": "GET /index.html HTTP/1.1\nHost: x\r\n\r\n",
    "nul-bytes": "GET /index.html\0 HTTP/1.1\r\nA: \0\0\r\n\r\n",
    "length-no-blank": "POST /page.velk HTTP/1.1\r\ncontent-length:12\r\n\r\na=1",
    "length-two-blanks": "POST /page.velk HTTP/1.1\r\nCONTENT-LENGTH:  3\r\n\r\na=1",
    "type-too-long": "POST /page.velk HTTP/1.1\r\nContent-Type: " + "x" * 120 + "\r\nContent-Length: 3\r\n\r\na=1",
    "post-urlencoded": "POST /page.velk HTTP/1.1\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: 9\r\n\r\na=1&b=x+y",
    "post-plain": "POST /page.velk HTTP/1.1\r\nContent-Type: text/plain\r\nContent-Length: 24\r\n\r\na=hello world\r\nb=x=y\r\n\r\n",
    "post-multipart": "POST /page.velk?q=1 HTTP/1.1\r\nContent-Type: multipart/form-data; boundary=" + B
        + "\r\nContent-Length: %d\r\n\r\n",
    "dot-dot": "GET /../secret.txt HTTP/1.1\r\n\r\n",
    "query-slash": "GET /page.velk?u=a/b HTTP/1.1\r\n\r\n",
    "two-lengths": "POST /page.velk HTTP/1.1\r\nContent-Length: 99\r\nContent-Length: 3\r\n\r\na=1",
    "many-segments": "GET " + "/a" * 8000 + "/x.htm HTTP/1.1\r\n\r\n",
}
mp = multipart(field("a", "x y"), file("f", "C:\\tmp\\r 1.txt", "hello\r\nworld"))
REQUEST["post-multipart"] = REQUEST["post-multipart"] % len(mp) + mp

FORM = {  # first byte: content type index (low 3 bits), Content-Length minus the body length plus 16 (the rest)
    "multipart-field-file": "\x80" + mp,
    "multipart-two-files": "\x80" + multipart(file("f", "a.txt", "one"), file("g", "b.bin", "\r\n\r\ntwo\r")),
    "multipart-empty-file": "\x80" + multipart(file("f", "", "")),
    "multipart-multiline-field": "\x80" + multipart(field("t", "line one\r\nline two")),
    "multipart-empty-field": "\x80" + multipart(field("e", "")),
    "multipart-no-disposition-file": "\x80" + multipart('Content-Disposition: form-data; name="n"\r\nContent-Type: text/plain\r\n\r\nbody\r\n'),
    "multipart-preamble": "\x80" + "preamble\r\n" + multipart(field("a", "1")),
    "multipart-no-boundary-line": "\x80" + "just text\r\nmore\r\n",
    "multipart-unclosed": "\x80" + multipart(file("f", "x", "abc"), close=False),
    "multipart-boundary-in-long-line": "\x80" + multipart(file("f", "x", "y" * 3000 + "--" + B + "z")),
    "multipart-binary": "\x80" + multipart(file("f", "bin", "".join(chr(i) for i in range(256)) * 4)),
    "multipart-quoted-boundary": "\x83" + multipart(field("a", "1")),
    "multipart-short-boundary": "\x85" + multipart(field("a", "1"), boundary="a"),
    "urlencoded": "\x81a=1&b=x+y",
    "urlencoded-default": "\x87a=1",
    "urlencoded-short": "\x09a=1&b=2",
    "plain-two-lines": "\x82a=hello world\r\nb=x=y\r\n",
    "plain-capitals": "\x84a=1\r\n",
    "plain-charset": "\x86a=1\r\n",
    "plain-no-equals": "\x82just a line\r\n",
    "multipart-short-length": "\x28" + multipart(file("f", "x", "abcdef")),
    "multipart-long-length": "\xa0" + multipart(file("f", "x", "abcdef")),
}


def write(target, cases):
    folder = os.path.join(HERE, "corpus", target)
    shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(folder)
    for name, text in cases.items():
        with open(os.path.join(folder, name), "wb") as out:
            out.write(text.encode("latin-1"))


write("request", REQUEST)
write("form_body", FORM)
