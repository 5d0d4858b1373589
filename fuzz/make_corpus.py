#!/usr/bin/env python3
"""Writes the seed corpus of every fuzz target into fuzz/corpus/<target>/.

Each seed is a small realistic input: well-formed messages of every kind, and
the malformed, oversized and hostile ones a page or a local program may send.
Run it again after changing a seed here; the files are committed."""
import base64
import json
import os

RS, US = b"\x1e", b"\x1f"
HERE = os.path.dirname(os.path.abspath(__file__))


def j(obj):
    return json.dumps(obj, ensure_ascii=False).encode()


def b64(text):
    return base64.b64encode(text if isinstance(text, bytes) else text.encode()).decode()


class Raw(str):
    """A "code" value sent as it is, not Base64-encoded."""


def burn(board="Uno", port="ttyFUZZ0", burn_type=1, itype="serial", code="void setup(){}\nvoid loop(){}\n", **extra):
    m = {"funcKey": "burnToboard", "board": board, "interface": port, "burnType": burn_type,
         "interfaceType": itype, "code": b64(code) if isinstance(code, (str, bytes)) and not isinstance(code, Raw) else code}
    m.update(extra)
    return j(m)


def batch(board="Uno", ports=("ttyFUZZ0", "/dev/ttyFUZZ0", "ttyNONE9"), burn_type=0, **extra):
    m = {"funcKey": "burnToboards", "id": 1, "board": board, "interfaces": list(ports), "burnType": burn_type,
         "interfaceType": "serial", "code": b64("void setup(){}\nvoid loop(){}\n")}
    m.update(extra)
    return j(m)


def open_serial(port="ttyFUZZ0", baud=115200, id_=1, ptype="serial"):
    return j({"funcKey": "openSerial", "port": port, "portType": ptype, "baudRate": baud, "id": id_})


def close_serial(port="ttyFUZZ0", id_=1):
    return j({"funcKey": "closeSerial", "port": port, "portType": "serial", "id": id_})


def write(data=b"hello\n"):
    return j({"funcKey": "serialWrite", "data": b64(data)})


malformed = [b"", b"{", b"}", b"[]", b"null", b"\"funcKey\"", b"{\"funcKey\":", b"{\"funcKey\":null}",
             b"{\"funcKey\":1e400}", b"{\"funcKey\":\"\\u0000\"}", b"\xff\xfe{\"funcKey\":\"x\"}",
             b"{\"a\":" * 200 + b"1" + b"}" * 200, b"{\"funcKey\":\"x\",\"funcKey\":\"burnToboard\"}"]

event = {
    "uno_burn1": burn(),
    "uno_burn0_known_port": burn(burn_type=0),
    "uno_burn0_unknown_port": burn(burn_type=0, port="ttyNONE9"),
    "uno_burn2": burn(burn_type=2),
    "uno_empty_port": burn(port="", burn_type=0),
    "microbit_burn0": burn(board="Microbit", port="MICROBIT", itype="usb", burn_type=0),
    "microbit_burn1": burn(board="Microbit", port="MICROBIT", itype="usb"),
    "other_board": burn(board="Mega"),
    "lowercase_board": burn(board="uno"),
    "reuse_then_other": burn() + RS + burn(board="Microbit", burn_type=1) + RS + burn(board="Nano"),
    "two_jobs": burn() + RS + burn(burn_type=0, port="/dev/null"),
    "code_not_base64": burn(code=Raw("!!!not base64***")),
    "code_with_nul": burn(code=b"void setup(){}\x00hidden"),
    "code_number": burn(code=12345),
    "code_huge_line": burn(code="int x = 1;" * 2000),
    "burntype_huge": burn(burn_type=1e300),
    "burntype_negative": burn(burn_type=-2147483649),
    "burntype_string": burn(burn_type="0"),
    "port_traversal": burn(burn_type=0, port="../../etc/passwd"),
    "port_option": burn(burn_type=0, port="-Pnet:10.0.0.1:23"),
    "port_nul": burn(burn_type=0, port="ttyFUZZ0\u0000x"),
    "port_newline": burn(burn_type=0, port="ttyFUZZ0\n-U flash:w:/etc/passwd"),
    "no_board": j({"funcKey": "burnToboard"}),
    "board_array": j({"funcKey": "burnToboard", "board": ["Uno"], "burnType": {}}),
    "refresh_list": j({"funcKey": "refreshComList", "data": []}),
    "funckey_case": j({"funcKey": "BurnToBoard", "board": "Uno"}),
    "unicode": burn(board="Uno", port="串口1", code="// 你好\n"),
    "batch_uno": batch(),
    "batch_compile_only": batch(burn_type=1),
    "batch_microbit": batch(board="Microbit", ports=("MICROBIT", "MICROBIT2")),
    "batch_other_board": batch(board="Mega"),
    "batch_empty": batch(ports=()),
    "batch_not_a_list": batch(interfaces="ttyFUZZ0"),
    "batch_many": batch(ports=["tty%d" % i for i in range(70)], burn_type=1),
    "batch_then_single": batch(burn_type=1) + RS + burn() + RS + batch(),
}
for i, m in enumerate(malformed):
    event["malformed_%02d" % i] = m

passth = {
    "open": open_serial(),
    "open_write_close": open_serial() + RS + write() + RS + close_serial(),
    "open_device_bytes": open_serial() + RS + US + b"hello from the board\r\n" + RS + US + bytes(range(256)),
    "open_twice": open_serial() + RS + open_serial(),
    "open_other_port": open_serial() + RS + open_serial(port="ttyUSB0"),
    "close_unopened": close_serial(),
    "close_other": open_serial() + RS + close_serial(port="ttyACM0"),
    "close_twice": open_serial() + RS + close_serial() + RS + close_serial(),
    "close_empty_port": open_serial() + RS + close_serial(port=""),
    "write_unopened": write(),
    "write_big": open_serial() + RS + write(b"x" * 70000),
    "write_not_base64": open_serial() + RS + j({"funcKey": "serialWrite", "data": "%%%"}),
    "write_nul": open_serial() + RS + write(b"a\x00b"),
    "write_empty": open_serial() + RS + write(b""),
    "baud_huge": open_serial(baud=1e30),
    "baud_negative": open_serial(baud=-9600),
    "baud_zero": open_serial(baud=0),
    "baud_odd": open_serial(baud=31250),
    "id_huge": open_serial(id_=2 ** 63),
    "port_absolute": open_serial(port="/dev/ttyFUZZ0"),
    "port_tty": open_serial(port="/dev/tty"),
    "port_ptmx": open_serial(port="ptmx"),
    "port_traversal": open_serial(port="../etc/shadow"),
    "port_nul": open_serial(port="ttyFUZZ0\u0000junk"),
    "port_empty": open_serial(port=""),
    "port_long": open_serial(port="A" * 5000),
    "port_slashes": open_serial(port="tty/../../ttyS0"),
    "port_windows": open_serial(port="COM3"),
    "port_unicode": open_serial(port="ttyÜSB0"),
    "unknown_key": j({"funcKey": "serialFlush"}),
}
for i, m in enumerate(malformed):
    passth["malformed_%02d" % i] = m


def req(hosts, body=b"", origin=False):
    return bytes([1 if origin else 0]) + b"\n".join(hosts) + RS + body


form = b"boardname=arduinouno&userid=0123456789abcdef0123456789abcdef&inocontent=void%20setup()%7B%7D"
compile_request = {
    "agent": req([b"127.0.0.1:8888"], form),
    "localhost": req([b"localhost:8888"], form),
    "localhost_upper": req([b"LOCALHOST"], form),
    "ipv6": req([b"[::1]:8888"], form),
    "ipv6_long": req([b"[0:0:0:0:0:0:0:1]"], form),
    "loopback_range": req([b"127.1.2.3"], form),
    "short_ipv4": req([b"127.1"], form),
    "octet_256": req([b"127.0.0.256"], form),
    "port_big": req([b"127.0.0.1:99999"], form),
    "port_empty": req([b"127.0.0.1:"], form),
    "host_nul": req([b"127.0.0.1\x00.evil.example"], form),
    "host_cr": req([b"localhost\r"], form),
    "host_rebound": req([b"attacker.example:8888"], form),
    "host_suffix": req([b"localhost.evil.example"], form),
    "host_userinfo": req([b"evil@127.0.0.1"], form),
    "no_host": req([], form),
    "two_hosts": req([b"127.0.0.1", b"evil.example"], form),
    "origin": req([b"127.0.0.1:8888"], form, origin=True),
    "ipv6_unclosed": req([b"[::1"], form),
    "ipv6_mapped": req([b"[::ffff:127.0.0.1]"], form),
    "missing_field": req([b"127.0.0.1"], b"boardname=arduinouno&inocontent=x"),
    "empty_body": req([b"127.0.0.1"], b""),
    "plus_and_percent": req([b"127.0.0.1"], b"boardname=arduino+uno&userid=&inocontent=%2B%2b%zz%"),
    "board_newline": req([b"127.0.0.1"], b"boardname=arduinouno%0A&userid=x&inocontent=x"),
    "board_nul": req([b"127.0.0.1"], b"boardname=arduinouno%00x&userid=x&inocontent=x"),
    "board_traversal": req([b"127.0.0.1"], b"boardname=..%2F..%2Fetc&userid=x&inocontent=x"),
    "board_long": req([b"127.0.0.1"], b"boardname=" + b"a" * 65 + b"&userid=x&inocontent=x"),
    "board_unicode": req([b"127.0.0.1"], b"boardname=%C3%BCno&userid=x&inocontent=x"),
    "board_bad_utf8": req([b"127.0.0.1"], b"boardname=%FF%FE&userid=x&inocontent=x"),
    "sketch_big": req([b"127.0.0.1"], b"boardname=arduinouno&userid=x&inocontent=" + b"%41" * 5000),
    "repeated_fields": req([b"127.0.0.1"], b"boardname=a&boardname=arduinouno&userid=x&inocontent=x&inocontent=y"),
    "no_equals": req([b"127.0.0.1"], b"boardname&userid&inocontent"),
    "semicolons": req([b"127.0.0.1"], b"boardname=arduinouno;userid=x;inocontent=x"),
    "many_pairs": req([b"127.0.0.1"], b"&".join(b"k%d=v" % i for i in range(500))),
}

origin = {
    "localhost": b"http://localhost",
    "localhost_port": b"http://localhost:3000",
    "https_loopback": b"https://127.0.0.1:8443",
    "ipv6": b"http://[::1]:8080",
    "ipv6_long": b"http://[0:0:0:0:0:0:0:1]",
    "trailing_slash": b"http://localhost/",
    "path": b"http://localhost/page",
    "userinfo": b"http://user@localhost",
    "suffix": b"http://localhost.evil.example",
    "prefix": b"http://evil-localhost",
    "null": b"null",
    "empty": b"",
    "space": b" ",
    "tab": b"\t",
    "file": b"file://",
    "ws_scheme": b"ws://localhost",
    "chrome_extension": b"chrome-extension://abcdefghijklmnop",
    "upper_scheme": b"HTTP://LOCALHOST",
    "port_zero": b"http://localhost:0",
    "port_big": b"http://localhost:65536",
    "port_huge": b"http://127.0.0.1:99999999999999999999",
    "port_leading_zero": b"http://localhost:08080",
    "port_empty": b"http://localhost:",
    "nul": b"http://localhost\x00.evil.example",
    "idn": "http://xn--lcalhost-9za".encode(),
    "idn_unicode": "http://lоcalhost".encode(),  # Cyrillic o
    "fullwidth": "http://ｌｏｃａｌｈｏｓｔ".encode(),
    "octal": b"http://0177.0.0.1",
    "decimal": b"http://2130706433",
    "short": b"http://127.1",
    "percent": b"http://%6cocalhost",
    "listed": b"https://ide.example" + RS + b"https://ide.example",
    "listed_spaces": b"  https://ide.example  " + RS + b"https://ide.example",
    "listed_other": b"https://ide.example" + RS + b"https://ide.example:444",
    "star": b"*" + RS + b"https://anything.example",
    "star_spaced": b" * " + RS + b"null",
    "empty_listed": b"" + RS + b"" + RS + b"http://x",
    "long": b"http://" + b"a" * 4000 + b".example",
}

# One connection's bytes, after a byte that picks the server (0: the compile
# server, 1: the check page).
def http(server, *requests):
    return bytes([server]) + b"".join(requests)


GET = b"GET /healthz HTTP/1.1\r\nHost: localhost\r\n\r\n"
FORM = b"boardname=uno&userid=u&inocontent=void%20setup()%7B%7D"
POST = (b"POST /compiler HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/x-www-form-urlencoded\r\n"
        b"Content-Length: " + str(len(FORM)).encode() + b"\r\n\r\n" + FORM)
PAGE = b"GET / HTTP/1.1\r\nHost: 127.0.0.1:1236\r\n\r\n"
http_connection = {
    "compile_get": http(0, GET),
    "compile_post": http(0, POST),
    "compile_pipelined": http(0, GET, POST, GET),
    "compile_chunked": http(0, b"POST /compiler HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n"
                              b"Content-Type: application/x-www-form-urlencoded\r\n\r\n"
                              b"5\r\nboard\r\n4;ext=1\r\nname\r\n0\r\nTrailer: x\r\n\r\n", GET),
    "compile_chunked_and_length": http(0, b"POST /compiler HTTP/1.1\r\nHost: localhost\r\nContent-Length: 4\r\n"
                                         b"Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n", GET),
    "compile_two_lengths": http(0, b"POST /compiler HTTP/1.1\r\nHost: localhost\r\nContent-Length: 3\r\n"
                                  b"Content-Length: 30\r\n\r\nabc", GET),
    "compile_long_line": http(0, b"GET /healthz HTTP/1.1\r\nHost: localhost\r\nX: " + b"a" * 9000 + b"\r\n\r\n", GET),
    "compile_many_fields": http(0, b"GET /healthz HTTP/1.1\r\nHost: localhost\r\n"
                                  + b"".join(b"X-%d: v\r\n" % i for i in range(120)) + b"\r\n"),
    "compile_empty_origin": http(0, b"GET /healthz HTTP/1.1\r\nHost: localhost\r\nOrigin:\r\n\r\n"),
    "compile_numeric_host": http(0, b"GET /healthz HTTP/1.1\r\nHost: 0x7f000001\r\n\r\n"),
    "compile_bad_port": http(0, b"GET /healthz HTTP/1.1\r\nHost: 127.0.0.1:99999\r\n\r\n"),
    "compile_expect": http(0, POST.replace(b"Host: localhost\r\n", b"Host: localhost\r\nExpect: 100-continue\r\n")),
    "compile_multipart": http(0, b"POST /compiler HTTP/1.1\r\nHost: localhost\r\n"
                                b"Content-Type: multipart/form-data; boundary=b\r\nContent-Length: 44\r\n\r\n"
                                b"--b\r\nContent-Disposition: form-data\r\n\r\nx\r\n--b--"),
    "compile_lf_only": http(0, b"GET /healthz HTTP/1.1\nHost: localhost\n\n"),
    "compile_http10": http(0, b"GET /metrics HTTP/1.0\r\nHost: localhost\r\n\r\n"),
    "compile_range": http(0, b"GET /boards HTTP/1.1\r\nHost: localhost\r\nRange: bytes=0-1,5-\r\n\r\n"),
    "compile_get_with_body": http(0, b"GET /healthz HTTP/1.1\r\nHost: localhost\r\nContent-Length: 40\r\n\r\n", GET),
    "page_get": http(1, PAGE),
    "page_api": http(1, b"GET /api/doctor HTTP/1.1\r\nHost: localhost\r\n\r\n"),
    "page_foreign_origin": http(1, b"POST /api/doctor/check HTTP/1.1\r\nHost: localhost\r\nOrigin: https://evil.example\r\n"
                                  b"Content-Length: 2\r\n\r\n{}"),
    "page_pipelined": http(1, PAGE, PAGE),
    "page_chunked": http(1, b"POST /api/pages/forget HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\n"
                           b"2\r\n{}\r\n0\r\n\r\n"),
    "page_many_fields": http(1, b"GET / HTTP/1.1\r\nHost: localhost\r\n"
                               + b"".join(b"X-%d: v\r\n" % i for i in range(120)) + b"\r\n"),
}


def emit(target, seeds):
    folder = os.path.join(HERE, "corpus", target)
    os.makedirs(folder, exist_ok=True)
    for name in os.listdir(folder):
        os.remove(os.path.join(folder, name))
    for name, data in seeds.items():
        with open(os.path.join(folder, name), "wb") as f:
            f.write(data)


emit("fuzz_event_message", event)
emit("fuzz_passth_message", passth)
emit("fuzz_compile_request", compile_request)
emit("fuzz_origin", origin)
emit("fuzz_http_connection", http_connection)
