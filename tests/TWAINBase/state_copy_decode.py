#!/usr/bin/python3
"""Reads an engine state block with Python's struct module alone and prints what it found as
key=value lines, so a test can hold our writer to the layout without our own reader.

Usage: state_copy_decode.py server|client FILE
"""
import struct
import sys


class Cursor:
    def __init__(self, data):
        self.data = data
        self.at = 0

    def take(self, fmt):
        values = struct.unpack_from("<" + fmt, self.data, self.at)
        self.at += struct.calcsize("<" + fmt)
        return values if len(values) > 1 else values[0]

    def raw(self, count):
        if count < 0 or self.at + count > len(self.data):
            raise ValueError("run of %d bytes past the end at %d" % (count, self.at))
        chunk = self.data[self.at:self.at + count]
        self.at += count
        return chunk

    def string(self):
        return self.raw(self.take("i"))

    def field(self, capacity):
        length = self.take("i")
        if length != capacity:
            raise ValueError("field of %d bytes framed as %d at %d" % (capacity, length, self.at - 4))
        text = self.raw(capacity)
        return text.split(b"\0", 1)[0].decode("latin-1")

    def block(self):
        return self.raw(self.take("i"))


def identity(c):
    start = c.at
    ident = {"id": c.take("I")}
    ident["version"] = c.take("HHHH")
    ident["info"] = c.field(34)
    ident["protocol"] = c.take("HH")
    ident["groups"] = c.take("I")
    ident["manufacturer"] = c.field(34)
    ident["family"] = c.field(34)
    ident["product"] = c.field(34)
    ident["bytes"] = c.at - start
    return ident


def capability(c, out):
    start = c.at
    c.raw(1000 * 8)
    c.raw(1000 * 16)
    for _ in range(1000):
        c.field(256)
    out["cap_value"] = c.take("d")
    out["cap_value_string"] = c.field(256)
    c.take("ffff")
    out["cap_id"] = c.take("H")
    out["con_type"] = c.take("H")
    out["item_type"] = c.take("H")
    out["range_item_type"] = c.take("i")
    out["range_current"] = c.take("ddddd")[4]
    out["array_count"] = c.take("i")
    out["array_type"] = c.take("H")
    out["enum_type"] = c.take("H")
    out["enum_count"], out["enum_current"], out["enum_default"] = c.take("iii")
    out["transfer_mode"] = c.take("H")
    out["cap_block_bytes"] = c.at - start


def identities(c, out, names):
    for name in names:
        ident = identity(c)
        out["identity_bytes"] = ident["bytes"]
        out[name + "_manufacturer"] = ident["manufacturer"]
        out[name + "_family"] = ident["family"]
        out[name + "_product"] = ident["product"]
        out[name + "_id"] = ident["id"]


def main():
    direction, path = sys.argv[1], sys.argv[2]
    data = open(path, "rb").read()
    c = Cursor(data)
    out = {"size": len(data), "total": c.take("Q")}
    out["marker"] = c.string().decode("latin-1")
    out["broker_id"] = c.string().decode("latin-1")
    out["client_window"] = c.take("i")
    out["twain_window"] = c.take("i")
    out["module_path"] = c.string().decode("latin-1")
    out["cancel"] = c.take("B")
    out["value"] = c.take("i")
    out["webcam"] = c.take("B")
    out["header_bytes"] = c.at

    if direction == "server":
        out["log_switch"] = c.take("i")
        out["disable_after"], out["modal_ui"], out["show_ui"] = c.take("BBB")
        identities(c, out, ["app", "source", "default"])
        out["frame_right"] = c.take("ffff")[2]
        out["file_name"] = c.field(256)
        out["file_format"] = c.take("H")
        out["file_vref"] = c.take("h")
        capability(c, out)
        out["use_dsm"] = c.take("B")
        out["custom_bytes"] = len(c.block())
        out["source_index"] = c.take("i")
        out["delete_from_camera"] = c.take("B")
        out["driver_type"] = c.take("i")
        out["event_mask"] = c.take("i")
    else:
        out["pending"] = c.take("H")
        identities(c, out, ["app", "source", "default"])
        out["frame_right"] = c.take("ffff")[2]
        out["file_name"] = c.field(256)
        out["file_format"] = c.take("H")
        out["file_vref"] = c.take("h")
        c.take("ffff")
        out["document"], out["page"], out["frame_number"] = c.take("iii")
        info = c.take("ffiih8hhBhh")
        out["image_width"], out["image_length"] = info[2], info[3]
        out["bits_per_pixel"], out["planar"], out["pixel_type"], out["compression"] = info[13:17]
        capability(c, out)
        out["error_code"] = c.take("i")
        out["transfer_state"] = c.take("i")
        out["source_enabled"] = c.take("B")
        out["source_count"] = c.take("H")
        for k in range(128):
            ident = identity(c)
            if k in (0, 127):
                out["list%d_product" % k] = ident["product"]
        out["manager_open"], out["source_open"] = c.take("BB")
        out["barcode_count"] = c.take("i")
        for k in range(6):
            out["list%d_count" % k] = c.take("i")
            values = c.block()
            out["list%d_first" % k] = struct.unpack_from("<i", values)[0] if len(values) >= 4 else 0
        text = c.block()
        out["barcode_text_bytes"] = len(text)
        out["barcode_text0"] = text[:1024].split(b"\0", 1)[0].decode("latin-1")
        out["magnetic_type"] = c.take("H")
        out["magnetic_bytes"] = len(c.block())
        out["custom_bytes"] = len(c.block())
        out["delete_from_camera"] = c.take("B")
        out["driver_type"] = c.take("i")
    out["end"] = c.at
    for key, value in out.items():
        print("%s=%s" % (key, value))


if __name__ == "__main__":
    main()
