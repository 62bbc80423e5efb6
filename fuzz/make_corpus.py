#!/usr/bin/env python3
"""Writes the starting corpora in fuzz/corpus/<target>/ from the protocol's test
vectors. Each target's input layout is described at the top of its source.
Run it again after changing a layout; inputs named regression-* are kept as
they are (each is a fuzzer finding and must keep reproducing it)."""

import pathlib

HERE = pathlib.Path(__file__).resolve().parent
MODEL = b"ABCDE"
MAGIC = b"ZMerl"
PROBE = bytes([0xF0]) + MODEL + bytes([0x00, 0x00, 0xF7])
NEXT = bytes([0x90, 0x51, 0x54])
RESEND = bytes([0x90, 0x61, 0x00])


def h(text):
    return bytes.fromhex(text)


def reply(mode, version_high=0x00, version_low=0x65, model=MODEL):
    return bytes([0xF0]) + model + bytes([version_high, version_low, mode, 0xF7])


def firmware(body, model=MODEL, version=b"100", byte8=0, byte9=0):
    return body + model + version + bytes([byte8, byte9]) + MAGIC


def loader_seeds():
    return {
        "nine-byte-image": firmware(h("80 01 FF 7F 10 90 22 A5 5A")),
        "thirty-byte-image": firmware(bytes(range(0x80, 0x80 + 30))),
        "one-byte-image": firmware(h("C3")),
        "three-packets": firmware(bytes((k * 37 + 11) & 0xFF for k in range(57))),
        "version-cut-short": firmware(h("00 01 02"), version=b"1\x00\x00"),
        "model-byte-83": firmware(h("42"), model=h("41 42 83 44 45"), byte8=0xFF, byte9=0x7F),
        "trailer-only": firmware(b""),
        "no-magic": h("00") * 5 + MODEL + b"100" + b"\x00\x00" + b"ZMerL",
        "too-short": MAGIC,
    }


def handler_record(slot, message, write_state=0, window=0):
    header = slot | write_state << 4 | window << 6
    return bytes([header, len(message)]) + message


IDLE, WRITING, DONE = 1, 2, 3
OPEN, CLOSE, TAKE = 1, 2, 3


def handler_seeds():
    r = handler_record
    return {
        "discovery-replies": bytes([0])
        + r(3, reply(2), IDLE, OPEN)
        + r(0, reply(1, 0x09, 0x52), 0, 0)
        + r(1, reply(2, 0x00, 0x64), 0, CLOSE)
        + r(2, reply(3), 0, OPEN),
        "replies-that-do-not-match": bytes([0])
        + r(4, reply(2, model=b"ABCDF"), IDLE, OPEN)
        + r(4, reply(2)[:-1] + b"\x00\xF7")
        + r(4, h("F0 7E 7F 06 02 00 01 02 03 04 F7"))
        + r(12, reply(2)),
        "write-phase-notes": bytes([0])
        + r(2, NEXT, WRITING)
        + r(2, RESEND, WRITING, TAKE)
        + r(5, h("90 51 00"))
        + r(5, h("91 51 54"))
        + r(5, h("80 61 00"))
        + r(5, h("90 61 01"))
        + r(9, NEXT, DONE),
        "high-model-byte": bytes([1]) + r(0, reply(2, model=h("41 42 83 44 45")), IDLE, OPEN),
    }


def model_config(flags=0, silent_after=0, reboot_steps=0, reply_ms=0, version=101, seed=7,
                 last=27):
    return bytes([flags, silent_after, reboot_steps, reply_ms, version >> 8, version & 0xFF, seed,
                  last])


def probe_rec(steps=0, other=0):
    return bytes([1 | steps << 2, other])


def start_rec(count, steps=0):
    return bytes([2 | steps << 2, count >> 14 & 0x7F, count >> 7 & 0x7F, count & 0x7F])


def packet_rec(offset=0, flip_at=0, flip=0, steps=0):
    tail = bytes([flip_at, flip]) if flip_at else bytes([0])
    return bytes([3 | steps << 2, (offset + 1) % 4]) + tail


def raw_rec(message, steps=0):
    return bytes([0 | steps << 2, len(message)]) + message


def device_model_seeds():
    whole = probe_rec() + start_rec(3) + packet_rec() * 3
    return {
        "whole-transfer": model_config() + whole,
        "normal-then-update": model_config(flags=1, reboot_steps=10)
        + probe_rec()
        + probe_rec(steps=5)
        + probe_rec(steps=10)
        + start_rec(2)
        + packet_rec() * 2,
        "bad-packets": model_config()
        + start_rec(4)
        + packet_rec(flip_at=5, flip=0x40)
        + packet_rec(offset=1)
        + packet_rec(offset=-1)
        + packet_rec(flip_at=1, flip=0x01)
        + packet_rec() * 4,
        "resend-every-second-with-garbage": model_config(flags=2 << 2 | 0x20) + start_rec(4)
        + packet_rec() * 6,
        "silent-after-two": model_config(flags=0x40, silent_after=2) + start_rec(5)
        + packet_rec() * 4,
        "nine-byte-vector": model_config()
        + raw_rec(h("F0 51 54 18 00 00 01 29 F7"))
        + raw_rec(h("F0 10 06 51 54 18 00 00 01 52 00 01 7F 7F 10 10 22 40 25 5A F7")),
        "thirty-byte-vector": model_config()
        + raw_rec(h("F0 51 54 18 00 00 02 29 F7"))
        + raw_rec(h("F0 35 08 51 54 18 00 00 02 7F 00 01 02 03 04 05 06 7F 07 08 09 0A 0B 0C 0D "
                    "7F 0E 0F 10 11 12 13 14 7F 15 16 17 18 19 1A 1B F7"))
        + raw_rec(h("F0 57 02 51 54 18 00 00 01 60 1C 1D F7")),
        "start-write-edges": model_config()
        + start_rec(0)
        + raw_rec(h("F0 51 54 18 80 00 01 29 F7"))
        + start_rec(2097151)
        + packet_rec()
        + raw_rec(PROBE),
    }


def run_setup(image_bytes=30, seed=0, pairs=1, device_pair=0, pair_kinds=0, normal_answers=0,
              reboot_steps=0, garbage=False, resend_every=0, latency_steps=0, cancel_steps=None,
              stall_seconds=30):
    length = image_bytes - 1
    device = normal_answers | reboot_steps << 2 | (0x20 if garbage else 0) | resend_every << 6
    cancel = 0 if cancel_steps is None else 0x80 | cancel_steps
    return bytes([length >> 8, length & 0xFF, seed, (pairs - 1) | device_pair << 4, pair_kinds,
                  device, latency_steps, cancel, stall_seconds - 1])


AT_ONCE, AFTER, SILENT, TWICE, LATE, OTHER_INPUT, ADD, REPLACE = range(8)


def act(action, param=0):
    return bytes([action | param << 3])


def run_seeds():
    no_prelude = bytes([0])
    return {
        "device-in-update-mode": run_setup() + no_prelude,
        "normal-then-update": run_setup(image_bytes=100, normal_answers=1, reboot_steps=2)
        + no_prelude,
        "ten-pairs-of-every-kind": run_setup(image_bytes=60, pairs=10, device_pair=9,
                                             pair_kinds=0b11100100)
        + no_prelude,
        "jack-like-latency": run_setup(latency_steps=16, resend_every=2, garbage=True)
        + no_prelude
        + act(AFTER, 30) * 4,
        "late-then-doubled-answers": run_setup(image_bytes=80, pairs=2)
        + no_prelude
        + act(LATE, 2)
        + act(TWICE, 1) * 5,
        "resend-storm": run_setup(image_bytes=60, stall_seconds=5) + no_prelude + act(AT_ONCE) * 2
        + (act(REPLACE) + bytes([0, 2])) * 30,
        "silent-device": run_setup(stall_seconds=2) + no_prelude + act(AT_ONCE) * 2
        + act(SILENT) * 4,
        "cancelled": run_setup(cancel_steps=5) + no_prelude + act(LATE, 31) * 3,
        "too-many-pairs": run_setup(pairs=12) + no_prelude,
        "unasked-messages": run_setup(pairs=2)
        + bytes([3, 0x00, 0x1E, 0, 1, 0x00, 0x64, 1, 6, 0x01, 0x00, 0, 3, 2, 0x90, 0x61])
        + act(OTHER_INPUT, 1)
        + act(ADD, 5)
        + bytes([0, 2]),
    }


def write(target, seeds):
    folder = HERE / "corpus" / target
    folder.mkdir(parents=True, exist_ok=True)
    for old in folder.iterdir():
        if not old.name.startswith("regression-"):
            old.unlink()
    for name, data in seeds.items():
        (folder / name).write_bytes(data)


def main():
    write("fuzz_firmware_loader", loader_seeds())
    write("fuzz_input_handler", handler_seeds())
    write("fuzz_device_model", device_model_seeds())
    write("fuzz_run", run_seeds())


if __name__ == "__main__":
    main()
