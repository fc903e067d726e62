#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets into fuzz/corpus/<target>/.

The seeds are the cases of the test suite: the requests, bodies, lines and scripts
that the tests send, one file each, named after the case."""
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

SUBSTITUTE = {  # request path, variables, line
    "params": "\\p.velk?name=Ann&age=7\nHello #P1, #P2",
    "first-only": "\\p.velk?a=5\n#P1 and #P1",
    "p10": "\\p?a=1&b=2&c=3&d=4&e=5&f=6&g=7&h=8&i=9&j=10\n#P10 #P1 #P2",
    "flag": "\\p?flag&x=1\n#P1 #P2",
    "empty-value": "\\p?x=&y=2\n[#P1][#P2]",
    "plus-percent": "\\p?q=a+b%21\n#P1",
    "lower-case": "\\p?a=1\n#p1 #id #Host",
    "no-delimiter": "\\p\n#IDEA #HOSTNAME #IP",
    "variant": "\\p\n#VARIANT",
    "var-forms": "\\p\ncount=3\n#VAR:count# #VAR count# #VARcount# #VAR2:count#",
    "var-nested": "\\p\ni=3\nitem3=found\n#VAR:item#VAR2:i##",
    "var-self": "\\p\nx=#VAR:x#\n#VAR:x#",
    "var-path": "\\docs\\page.velk?x=1\nx=#PATH/#FILE\n#VAR:x# #PATH #FILE",
    "path-forms": "\\docs\\sub\\?a=1\n#PATH|#FILE",
    "file-query-sep": "\\go.velk?u=a\\b\n#FILE",
    "param-brings-ip": "\\p?a=#IP\n#P1",
    "index": "\\index.velk\n[#PATH][#FILE]",
    "join-value-ends-head": "\\p?a=#P&b=X\n#P12",
    "join-digits": "\\p?a=&b=7\n#P5#P1#P2",
    "join-hash": "\\p?a=P2&b=B\n##P1",
    "chain": "\\p?a=#P2&b=#P3&c=#P4&d=end\n[#P1]",
    "join-after-removal": "\\p?=&=&=&=&=3&=&=&=&=&=&=&=&=&=\n#P1#P1#P14#P5",
    "file-in-path": "\\no-such\\#FILE#FILE\\YY.htm\n#PATH/#FILE",
}

SCRIPT = {
    "text-lines": "a\n\nb\n",
    "conditions": "#SET user=ann\n#IF user=ann\nHi\n#IFEND\n#IFNOT user=ann\nno\n#IFEND\n",
    "nested-if": "#IF a=1\n#IF b=2\ntext\n#IFEND\n",
    "set-blanks": "#SET name=a b\n#IF name=a b\nyes\n#IFEND\n#VAR:name#\n",
    "css": "#menu { color: red }\n#NOSCRIPT\n#menu { color: red }\n#SCRIPT\n",
    "noscript-failed": "#IF x=1\n#NOSCRIPT\ncopied #P1\n#SCRIPT\nskipped\n#IFEND\n",
    "comments": "// note\n//#END\n/ x\n",
    "end-404": "before\n#END\nafter\n",
    "end-500": "#END 500\n",
    "end-0": "#END 0\n",
    "end-negative": "#END -1\n",
    "end-x": "#END x\n",
    "sleep": "#SLEEP\n#SLEEP 250\n#SLEEP 2s\n#SLEEP -5\n",
    "sendbuffer-twice": "one\n#SENDBUFFER\n#SENDBUFFER\ntwo\n",
    "smallhead": "#SENDSMALLHEAD\ntext\n#SENDBUFFER\nmore\n",
    "smallhead-end": "#SENDSMALLHEAD\n#END 404\n",
    "id-line": "#ID\n#IP\n#HOST\n#P1 #P2 #P3 #P4\n",
    "realtime-run": "#REALTIME\n#RUN nothing a b\n#NOREALTIME\n#RUN ../x\n",
    "assembled-directive": "#SET a=#SLE\n#SET b=EP 100000\n#VAR:a##VAR:b#\nafter\n",
    "crlf-mix": "a\r\nb\rc\n\r\n#IF\n#IFNOT\n#SET\n",
    "folder-var": "#VAR:folder#\n#FILE #PATH\n",
}

RESOLVE = {
    "root": "/", "docs": "/docs", "docs-slash": "/docs/", "readme": "/docs/readme", "my-site": "/my.site/info",
    "folder-dot": "/v1.2", "upper-velk": "/PAGE.VELK", "star": "/*.htm", "dot-dot": "/../x.htm",
    "a-dot-dot": "/a/../b.htm", "a-dot-dot-end": "/a/..", "dotdotb": "/a/..b/c.htm", "no-slash": "x.htm",
    "query-only": "?x=1", "page-query": "/page.velk?x=1", "out": "/out/secret.txt", "out-index": "/out/",
    "out-script": "/out/x.velk", "out-sub": "/out/sub/a.htm", "up": "/up/secret.txt", "up-index": "/up",
    "upup": "/docs/upup/", "docs-sub": "/docs/sub/", "root-link": "/root/etc/hostname", "leak": "/leak.txt",
    "leak-htm": "/docs/leak.htm", "leak-velk": "/leak.velk", "d-fallback": "/d/", "e-folder-script": "/e/page.htm",
    "e-index": "/e/", "loop": "/loop/x.htm", "dangling": "/dangling", "backslash": "/\\..\\secret.txt",
    "nul": "/index.html\0.velk", "encoded": "/%2e%2e/secret.txt", "double-slash": "//secret.txt",
    "colon": "/c:/secret.txt", "race-page": "/race/page.htm", "race-script": "/race/s.velk",
    "race-index": "/race/dir/", "race-folder-script": "/race/dir/a.htm", "race-fallback": "/race/f/",
    "race-missing": "/race/dir/none.htm", "race-up": "/up/HTML/race/page.htm",
}


def write(target, cases):
    folder = os.path.join(HERE, "corpus", target)
    shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(folder)
    for name, text in cases.items():
        with open(os.path.join(folder, name), "wb") as out:
            out.write(text.encode("latin-1"))


write("request", REQUEST)
write("connection", REQUEST)
write("form_body", FORM)
write("substitute", SUBSTITUTE)
write("script", SCRIPT)
write("resolve", RESOLVE)
