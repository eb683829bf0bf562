#!/usr/bin/env python3
"""Seeds of the command target: every command name of the table, with the parameters that the
command tests send it (or a few plain shapes where no test names it), as a WebSocket message and
as an "/f/" request, plus the routes and the image export. The input format is the target's own
(fuzz/FuzzCommands.cpp).
    command_seeds.py SOURCE_DIR SEED_FOLDER
"""
import ast
import os
import re
import sys

SEPARATOR = b"\x1e"
# Connection 1, origin "", no socket id, a supported browser.
PLAIN = b"\x00"
WITH_SOCKET = b"\x10"
ACTIVE_UI = b'W' + WITH_SOCKET + b'{"id":"p","method":"ActiveUI","parameter":["12.0.0"],"cmdId":"0"}'
DEFAULT_SHAPES = ["", "[0]", "[0,1,2,3,4]"]

# A command name followed by its parameter array, as the tests' calls and table rows write them:
# Run(task, "Name", "[...]"), Call("Name", "[...]"), {"Name", "[...]", ...}.
CALL = re.compile(r'"([A-Za-z]+)"\s*,\s*("(?:[^"\\\n]|\\.)*"|R"\((?:.|\n)*?\)")')


def literal(text):
    if text.startswith('R"('):
        return text[3:-2]
    try:
        return ast.literal_eval(text)
    except (ValueError, SyntaxError):
        return None


def tested_parameters(source_dir, names):
    found = {}
    for root, _, files in os.walk(os.path.join(source_dir, "tests", "BrevantaService")):
        for name in files:
            if not name.endswith((".cpp", ".h")):
                continue
            with open(os.path.join(root, name), encoding="utf-8", errors="replace") as f:
                text = f.read()
            for match in CALL.finditer(text):
                if match.group(1) not in names:
                    continue
                value = literal(match.group(2))
                if value is not None and (value == "" or value.startswith("[")):
                    found.setdefault(match.group(1), set()).add(value)
    return found


def command(name, parameters, cmd_id):
    text = '{"id":"p","method":"%s"' % name
    if parameters:
        text += ',"parameter":' + parameters
    return (text + ',"cmdId":"%s"}' % cmd_id).encode()


def write(folder, name, parts, images=2):
    with open(os.path.join(folder, name), "wb") as f:
        f.write(bytes([images]) + SEPARATOR.join(parts))


def main():
    source_dir, folder = sys.argv[1], sys.argv[2]
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(source_dir, "tests", "BrevantaService", "dispatch", "command_names.txt")) as f:
        names = [line.strip() for line in f if line.strip() and not line.startswith("#")]
    tested = tested_parameters(source_dir, set(names))
    # A worker answer that reads as a plain success, for the commands that hand work over.
    answer = b"A" + PLAIN + b"\x00\x00\x00\x00" + b"\x00"
    for n, name in enumerate(names):
        shapes = sorted(tested.get(name, set())) or DEFAULT_SHAPES
        for s, parameters in enumerate(shapes[:4]):
            message = command(name, parameters, "%d.%d" % (n, s))
            write(folder, "ws_%s_%d" % (name, s), [ACTIVE_UI, answer, b"W" + WITH_SOCKET + message])
            write(folder, "http_%s_%d" % (name, s), [answer, b"H" + PLAIN + b"/brv_v1/f/\n" + message])
    # A byte upload with its attachment, by WebSocket and by "/f/".
    upload = command("LoadImageFromBytes", "[0,10,0,0,0]", "u")
    write(folder, "upload_ws", [ACTIVE_UI, b"W" + WITH_SOCKET + upload + b"\r\n\r\n" + bytes(range(10))])
    write(folder, "upload_http", [b"H" + PLAIN + b"/f/\n" + upload + b"\r\n\r\n" + bytes(range(10))])
    # The routes of their own and the image export.
    routes = [
        b"/brv_v1/img?id=p&index=0&width=100&height=50&act=1",
        b"/img?index=0",
        b"/file?p=%2Ftmp%2Fa%20b.png",
        b"/file?p=~%2Fx%00y",
        b"/RemoveAllAuthorizations",
        b"/removeallauthorizations",
        b"/brv_v1",
    ]
    for r, route in enumerate(routes):
        write(folder, "route_%d" % r, [b"H" + PLAIN + route + b"\n"])
    write(folder, "scrivo_json", [b"H" + PLAIN + b"/Scrivo\n" + b'{"image":"C:\\scan\\a.png","lang":"en"}'])
    write(folder, "scrivo_text", [b"H" + PLAIN + b"/Scrivo\n" + b'not json "quoted" \\ end'])
    write(folder, "vkm", [b"H" + PLAIN + b"/vkm/x\n" + b'{"a":1}'])
    write(folder, "image_export", [b"I" + PLAIN + b"/img?id=p&index=1", b"I" + PLAIN + b"/img?id=p&index=9"])
    # Refusals: another origin after the first, an old page script, an unsupported browser, a
    # closed connection, and a command without a name.
    write(folder, "origin_change", [b"W\x04" + command("ErrorCode", "", "1"), b"W\x08" + command("ErrorCode", "", "2")])
    write(folder, "old_script", [b"W\x00" + b'{"id":"p","method":"ActiveUI","parameter":["9.0"]}',
                                 b"W\x00" + command("HowManyImagesInBuffer", "", "3")])
    write(folder, "browser_zero", [b"W\xe0" + command("ErrorCode", "", "4")])
    write(folder, "closed", [ACTIVE_UI, b"C\x10", b"W\x10" + command("HowManyImagesInBuffer", "", "5")])
    write(folder, "no_name", [b'W\x00{"id":"p","cmdId":"1"}', b'W\x00{"method":"ErrorCode"}'])
    write(folder, "acknowledge", [ACTIVE_UI, b"W\x10" + command("OnPostTransfer", '["12345"]', "6")])


if __name__ == "__main__":
    main()
