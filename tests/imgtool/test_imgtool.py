"""imgtool on the host: what it packs is checked independently of our own
code (Python's zlib for the CRC, the openssl command for signatures), and
verify is checked against damaged files, wrong keys and bad arguments."""

import base64
import os
import pathlib
import struct
import subprocess
import zlib

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
IMGTOOL = os.environ.get("IMGTOOL", str(ROOT / "build" / "host" / "imgtool"))
KEYS = ROOT / "keys" / "test"
PROD_KEY = KEYS / "production.key.pem"
PROD_PUB = KEYS / "production.pub.pem"
DEV_KEY = KEYS / "development.key.pem"
DEV_PUB = KEYS / "development.pub.pem"

APP = 0x014D4152
BOOT = 0x024D4152
KERNEL = 0x034D4152
ONIE = 0x094D4152
FLAG = 0x80000000


def imgtool(*args):
    return subprocess.run([IMGTOOL, *map(str, args)], capture_output=True, text=True, timeout=60)


def register(data):
    """The component CRC register: the ones' complement of the usual CRC-32."""
    return ~zlib.crc32(data) & 0xFFFFFFFF


def parse(blob):
    """Splits a container into components, by the format's own rules."""
    components = []
    offset = 0
    while len(blob) - offset >= 24:
        crc, length, magic, ident = struct.unpack_from(">IIII", blob, offset)
        if blob[offset + 16:offset + 20] == b"HDR3":
            header_len = struct.unpack_from(">H", blob, offset + 22)[0]
            size = length + 16
            fmt = 3
        elif magic & FLAG:
            header_len = struct.unpack_from(">H", blob, offset + 18)[0]
            size = header_len + length
            fmt = 2
        else:
            header_len, size, fmt = 16, length + 16, 1
        data = blob[offset:offset + size]
        components.append(dict(offset=offset, crc=crc, len=length, magic=magic, id=ident,
                               format=fmt, header=data[:header_len], payload=data[header_len:],
                               data=data))
        offset += size
    return components


def entries(header):
    found = []
    at = 24
    while at + 4 <= len(header):
        tag, length = struct.unpack_from(">HH", header, at)
        if length < 4:
            break
        found.append((tag, header[at + 4:at + length]))
        at += length
    return found


@pytest.fixture
def payloads(tmp_path):
    made = {}
    for name, size, salt in (("app", 5000, 1), ("boot", 300, 2), ("big", 300_000, 3)):
        path = tmp_path / name
        path.write_bytes(bytes((i * 31 + salt + (i >> 9)) & 0xFF for i in range(size)))
        made[name] = path
    return made


def version_word(version):
    return int.from_bytes(bytes(map(int, version.split("."))), "big")


def bootloader(tmp_path, size, fmt, version, salt=5, name="loader"):
    """A boot-loader payload of `size` bytes carrying at offset 240 the last
    12 bytes of the header imgtool is to give it (format 1 or 2, or 3
    without entries), worked out here from the format's rules."""
    payload = bytearray((i * 53 + salt) & 0xFF for i in range(size))
    length = {1: size, 2: size, 3: 24 + size - 16}[fmt]
    magic = BOOT | (FLAG if fmt == 2 else 0)
    payload[244:256] = struct.pack(">III", length, magic, version_word(version))
    path = tmp_path / name
    path.write_bytes(bytes(payload))
    return path


def pack(tmp_path, *args, name="image.img"):
    out = tmp_path / name
    result = imgtool("pack", "-o", out, *args)
    assert result.returncode == 0, result.stderr
    return out


# ---- help, usage and unreadable inputs: exit 2, nothing written ----

def test_help_usage_errors_and_unreadable_inputs(tmp_path, payloads):
    for command in ("", "pack", "inspect", "verify"):
        result = imgtool(*command.split(), "--help")
        assert result.returncode == 0, command
        assert result.stdout.startswith(f"usage: imgtool {command or 'COMMAND'}"), command
    app, out = payloads["app"], tmp_path / "x.img"
    good = pack(tmp_path, "--type", "application", "--sign", PROD_KEY, app, name="good.img")
    missing = tmp_path / "missing"
    cases = [
        [], ["frobnicate"], ["pack"], ["pack", "-o", out],
        ["inspect"], ["inspect", "a", "b"], ["inspect", missing], ["inspect", tmp_path],
        ["verify", good], ["verify", "--key", PROD_PUB],
        ["verify", "--key", PROD_PUB, "--bogus", good],
        ["verify", "--key", PROD_PUB, missing], ["verify", "--key", PROD_PUB, tmp_path],
        ["verify", "--key", missing, good],
        ["verify", "--key", PROD_PUB, "--dev-key", missing, good],
        ["verify", "--key", PROD_KEY, good],  # a private key is no public key
    ] + [["pack", "-o", out, *args] for args in (
        ["--type", "nonsense", app],
        ["--format", "4", "--type", "kernel", app],
        ["--type", "kernel", "--version", "1.2.3.256", app],
        ["--type", "kernel", "--version", "1.2.3", app],
        ["--format", "1", "--alias", "application", app],
        ["--format", "2", "--sign", PROD_KEY, app],
        ["--format", "1", "--flag", app],
        [app],  # no type
        ["--type", "kernel", app, "--type", "kernel"],
        ["--type", "kernel", missing],
        ["--type", "kernel", "--sign", missing, app],
        ["--type", "kernel", "--sign", PROD_PUB, app],  # not private
        ["--type", "kernel", app, "--pin-file"])]
    for args in cases:
        result = imgtool(*args)
        assert result.returncode == 2 and result.stderr, (args, result)
        assert not out.exists() and not list(tmp_path.glob("x.img*")), args
    assert "not an RSA public key" in imgtool("verify", "--key", PROD_KEY, good).stderr


# ---- pack, checked by the format's rules ----

def test_pack_every_format_entry_and_type_code(tmp_path, payloads):
    app, boot = payloads["app"].read_bytes(), payloads["boot"].read_bytes()
    loader = bootloader(tmp_path, 300, 1, "1.2.3.4")
    out = pack(tmp_path,
               "--type", "bootloader", "--format", "1", "--version", "1.2.3.4", loader,
               "--type", "kernel", "--format", "2", "--version", "255.0.0.1", payloads["app"],
               "--type", "application", "--format", "3", payloads["app"],
               "--type", "onie", "--flag", "--alias", "application", "--sign", PROD_KEY,
               payloads["app"],
               "--type", "kernel", "--alias", "0x014D0000", payloads["boot"],
               "--type", "0x7f", "--format", "1", payloads["boot"],
               "--type", "7", payloads["boot"])
    parts = parse(out.read_bytes())
    assert out.stat().st_size == sum(len(p["data"]) for p in parts)
    for part in parts:
        assert part["crc"] == register(part["data"][4:])
    assert [(p["format"], p["magic"], p["id"], p["len"], len(p["header"])) for p in parts] == [
        (1, BOOT, 0x01020304, 300, 16), (2, KERNEL | FLAG, 0xFF000001, 5000, 24),
        (3, APP, 0, 24 + 5000 - 16, 24), (3, ONIE | FLAG, 0, 32 + 262 + 5000 - 16, 32 + 262),
        (3, KERNEL, 0, 32 + 300 - 16, 32), (1, 0x7F4D4152, 0, 300, 16),
        (3, 0x074D4152, 0, 24 + 300 - 16, 24)]
    assert [p["payload"] for p in parts] == [loader.read_bytes(), app, app, app, boot, boot, boot]
    assert entries(parts[4]["header"]) == [(6, struct.pack(">I", 0x014D0000))]
    # The alias first, then the signature, which openssl checks over the payload.
    (alias, (tag, value)) = entries(parts[3]["header"])
    assert alias == (6, struct.pack(">I", APP))
    assert tag == 3 and struct.unpack_from(">H", value)[0] == 256
    (tmp_path / "sig").write_bytes(value[2:])
    (tmp_path / "payload").write_bytes(parts[3]["payload"])
    check = subprocess.run(["openssl", "dgst", "-sha256", "-verify", PROD_PUB, "-signature",
                            tmp_path / "sig", tmp_path / "payload"],
                           capture_output=True, text=True)
    assert check.returncode == 0 and "Verified OK" in check.stdout


def test_pack_warns_or_refuses_what_the_switch_would_misread(tmp_path):
    empty = tmp_path / "empty"
    empty.write_bytes(b"")
    result = imgtool("pack", "-o", tmp_path / "e.img", "--type", "kernel", "--format", "1", empty)
    assert result.returncode == 0 and "will not see it" in result.stderr
    assert (tmp_path / "e.img").stat().st_size == 16

    payload = tmp_path / "hdr3"
    payload.write_bytes(b"HDR3" + bytes(100))
    result = imgtool("pack", "-o", tmp_path / "x.img", "--type", "kernel", "--format", "1",
                     payload)
    assert result.returncode == 1 and "read by the switch as a format-3 header" in result.stderr
    assert not (tmp_path / "x.img").exists()
    result = imgtool("pack", "-o", tmp_path / "x.img", "--allow-hdr3-payload", "--type",
                     "kernel", "--format", "1", payload)
    assert result.returncode == 0 and "warning" in result.stderr
    # Formats 2 and 3 keep bytes 16-23 in the header: nothing to refuse.
    assert imgtool("pack", "-o", tmp_path / "y.img", "--type", "kernel", "--format", "2",
                   payload).returncode == 0


# ---- inspect ----

def test_inspect_lists_good_bad_short_and_refused_components(tmp_path, payloads):
    out = pack(tmp_path,
               "--type", "bootloader", "--format", "2", "--version", "1.0.0.7",
               bootloader(tmp_path, 300, 2, "1.0.0.7"),
               "--type", "onie", "--alias", "application", "--sign", PROD_KEY,
               "--version", "2.1.0.3", payloads["app"])
    result = imgtool("inspect", out)
    assert result.returncode == 0, result.stderr
    text = result.stdout
    assert "component 1\n  offset:  0 (0x00000000)\n  type:    bootloader (magic 0x824D4152, " \
           "flag bit set)\n  format:  2 (long)\n  header:  24 bytes\n  payload: 300 bytes\n" \
           "  version: 1.0.0.7\n  crc:     0x" in text
    assert "component 2\n  offset:  324 (0x00000144)\n  type:    onie (magic 0x094D4152)\n" \
           "  format:  3 (HDR3)\n  header:  294 bytes\n  payload: 5000 bytes\n" \
           "  version: 2.1.0.3\n" in text
    assert text.count(" good\n") == 2
    assert "entry:   tag 6, 8 bytes at header offset 24: type alias 0x014D4152 (application)" in text
    assert "entry:   tag 3, 262 bytes at header offset 32: signature of 256 bytes" in text
    assert "bootable: application at offset 324 (magic 0x094D4152)" in text

    blob = bytearray(pack(tmp_path, "--type", "kernel", "--format", "1", payloads["app"],
                          name="k.img").read_bytes())
    blob[100] ^= 1
    hdr3 = bytearray(24)
    struct.pack_into(">II", hdr3, 4, 84, APP)
    hdr3[16:20] = b"HDR3"
    struct.pack_into(">H", hdr3, 22, 101)
    for data, wanted in (
            (blob, ["bad (computed 0x", "bootable: none (last magic read 0x034D4152)"]),
            (blob[:1000], ["bad: the file ends 1000 bytes into the component of 5016 bytes"]),
            (bytes(hdr3) + bytes(76), ["component 1 at offset 0 (magic 0x014D4152) refused: "
                                       "HDR3 header longer than the component"])):
        (tmp_path / "d.img").write_bytes(data)
        result = imgtool("inspect", tmp_path / "d.img")
        assert result.returncode == 0
        for text in wanted:
            assert text in result.stdout


# ---- verify ----

def test_verify_good_tampered_and_wrong_key(tmp_path, payloads):
    out = pack(tmp_path,
               "--type", "bootloader", "--format", "1", bootloader(tmp_path, 300, 1, "0.0.0.0"),
               "--type", "kernel", "--sign", PROD_KEY, payloads["big"],
               "--type", "rootfs", "--sign", PROD_KEY, payloads["app"])
    result = imgtool("verify", "--key", PROD_PUB, out)
    assert result.returncode == 0, result.stdout + result.stderr
    assert result.stdout.count("signature verified with the production key; installed on "
                               "every switch") == 2
    assert "component 1 (bootloader, offset 0): CRC good; payload of 300 bytes within the limit " \
        "of 524288 for flash /dev/mtd-uboot (payload); no signature step for this type; " \
        "installed on every switch\n" in result.stdout
    assert result.stdout.endswith(f"{out}: verified\n")

    # A byte of the kernel's payload flipped: the CRC catches it; with the
    # CRC made right again, the signature does.
    blob = bytearray(out.read_bytes())
    kernel = parse(bytes(blob))[1]
    blob[kernel["offset"] + len(kernel["header"]) + 1234] ^= 0x40
    for fix_crc, wanted in ((False, "CRC bad: stored 0x"), (True, "CRC good; ")):
        if fix_crc:
            end = kernel["offset"] + len(kernel["data"])
            struct.pack_into(">I", blob, kernel["offset"],
                             register(bytes(blob[kernel["offset"] + 4:end])))
        (tmp_path / "t.img").write_bytes(blob)
        result = imgtool("verify", "--key", PROD_PUB, tmp_path / "t.img")
        assert result.returncode == 1
        assert "component 2 (kernel, offset 316): " + wanted in result.stdout
    assert "; signature does not verify" in result.stdout and "(status -7711)" in result.stdout

    out = pack(tmp_path, "--type", "application", "--sign", DEV_KEY, payloads["app"],
               name="dev.img")
    result = imgtool("verify", "--key", PROD_PUB, out)
    assert result.returncode == 1
    assert f"component 1 (application, offset 0): CRC good; no size limit for image slot " \
        f"/user/images/image1 or image2; signature does not verify with {PROD_PUB}" \
        in result.stdout
    assert imgtool("verify", "--key", DEV_PUB, out).returncode == 0


def test_verify_malformed_truncated_empty_and_foreign_files(tmp_path, payloads):
    blob = pack(tmp_path, "--type", "application", "--sign", PROD_KEY,
                payloads["app"]).read_bytes()
    # A signature length past its entry.
    bad = bytearray(blob)
    struct.pack_into(">H", bad, 28, 257)
    struct.pack_into(">I", bad, 0, register(bytes(bad[4:])))
    # A long header of length 0 (it would never move a reader on).
    stuck = bytearray(24)
    struct.pack_into(">I", stuck, 8, KERNEL | FLAG)
    for data, wanted in (
            (blob[:-1], "truncated"), (bad, "malformed signature entry"),
            (blob + stuck, f"component 2 (offset {len(blob)}, magic 0x834D4152): refused: long "
                           "header shorter than 16 bytes"),
            (b"", "no component"),
            (b"this is not an image container at all\n" * 3, "FAILED")):
        (tmp_path / "d.img").write_bytes(data)
        result = imgtool("verify", "--key", PROD_PUB, tmp_path / "d.img")
        assert result.returncode == 1 and wanted in result.stdout, (wanted, result.stdout)


def test_verify_tells_what_the_installer_does(tmp_path, payloads):
    """Per component: the size limit, whether the type needs a signature,
    and the verdict with the production and the development key."""
    diags = tmp_path / "diags"
    diags.write_bytes(b"d" * (0x700000 - 15))
    out = pack(tmp_path,
               "--type", "kernel", "--format", "1", payloads["boot"],
               "--type", "diagnostics", "--format", "1", payloads["big"],
               "--type", "rootfs", "--sign", DEV_KEY, payloads["app"],
               "--type", "orvex", "--format", "1", payloads["app"],
               "--type", 7, "--format", "1", payloads["app"],
               "--type", "diagnostics", "--format", "1", diags,
               "--type", "kernel", "--format", "3", payloads["boot"])
    result = imgtool("verify", "--key", PROD_PUB, "--dev-key", DEV_PUB, out)
    assert result.returncode == 1
    lines = result.stdout.splitlines()
    assert lines[0].endswith("; format 1: no signature; refused as unsigned on a production "
                             "switch (a developer switch in low security mode asks the operator)")
    assert lines[1].endswith("component of 300016 bytes within the limit of 7340032 for flash "
                             "/dev/mtd-rescue; no signature step for this type; installed on "
                             "every switch")
    assert f"but verifies with the development key {DEV_PUB}; installed only on a switch " \
        "running developer images or in low security mode, refused on a production switch" \
        in lines[2]
    assert lines[3].endswith("no size limit for eMMC partition 2 or 3 (payload, gunzip); "
                             "no signature step for this type; installed on every switch")
    assert lines[4].endswith("no type the switch knows; the installer passes over it")
    assert lines[5].endswith("component of 7340033 bytes is over the limit of 7340032 for "
                             "flash /dev/mtd-rescue; refused")
    assert "CRC good; component of 324 bytes within the limit of 3145728 for flash " \
        "/dev/mtd-kernel; no signature entry; refused as unsigned" in lines[6]
    assert lines[7] == f"{out}: FAILED"


# ---- what pack refuses: keys the switch cannot use, signatures that do not
# verify, boot loaders that do not carry their version ----

def der_length(blob, at):
    """The length of the DER element whose length bytes start at `at`, and
    where its contents start."""
    first = blob[at]
    if first < 0x80:
        return first, at + 1
    count = first & 0x7F
    return int.from_bytes(blob[at + 1:at + 1 + count], "big"), at + 1 + count


def der_element(tag, body):
    length = len(body)
    if length < 0x80:
        return bytes([tag, length]) + body
    size = length.to_bytes((length.bit_length() + 7) // 8, "big")
    return bytes([tag, 0x80 | len(size)]) + size + body


def faulty_key(tmp_path):
    """The test production key with its private exponent and first CRT
    exponent changed: OpenSSL signs with it without a word, and the
    signature fails with the public half, as a faulty module's would."""
    der = subprocess.run(["openssl", "rsa", "-in", PROD_KEY, "-traditional", "-outform", "DER"],
                         capture_output=True, check=True).stdout
    numbers, (length, at) = [], der_length(der, 1)
    while at < len(der):
        size, start = der_length(der, at + 1)
        numbers.append(int.from_bytes(der[start:start + size], "big"))
        at = start + size
    numbers[3] += 2  # d
    numbers[6] += 2  # d mod (p - 1)
    body = b"".join(der_element(2, n.to_bytes(n.bit_length() // 8 + 1, "big")) for n in numbers)
    path = tmp_path / "faulty.key.pem"
    path.write_text("-----BEGIN RSA PRIVATE KEY-----\n" +
                    base64.encodebytes(der_element(0x30, body)).decode() +
                    "-----END RSA PRIVATE KEY-----\n")
    return path


def test_pack_refuses_keys_and_signatures_the_switch_would_refuse(tmp_path, payloads):
    keys = {}
    for name, args in (("rsa3072", ["-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:3072"]),
                       ("rsa1024", ["-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:1024"]),
                       ("ec", ["-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256"])):
        keys[name] = tmp_path / f"{name}.pem"
        subprocess.run(["openssl", "genpkey", *args, "-out", keys[name]], check=True,
                       capture_output=True)
    text = tmp_path / "notes.txt"
    text.write_text("these are not the keys you are looking for\n")
    app, out = payloads["app"], tmp_path / "x.img"
    for key, status, wanted in (
            (keys["rsa3072"], 1, "an RSA-3072 key: the switch verifies RSA-2048 signatures only"),
            (keys["rsa1024"], 1, "an RSA-1024 key: the switch verifies RSA-2048"),
            (keys["ec"], 1, "not an RSA key (EC): the switch verifies RSA-2048"),
            (faulty_key(tmp_path), 1, "does not verify with the launcher's own RSA code against "
                                      "that key's public half (status -77"),
            (text, 2, "not a PEM private key"),
            (PROD_PUB, 2, "not a PEM private key")):
        # The refused key signs the second component: the first, good one
        # is not written either.
        result = imgtool("pack", "-o", out, "--type", "kernel", "--sign", PROD_KEY, app,
                         "--type", "application", "--sign", key, app)
        assert (result.returncode, result.stdout) == (status, ""), (key, result)
        assert str(key) in result.stderr and wanted in result.stderr, (key, result.stderr)
        assert not list(tmp_path.glob("x.img*")), key


def test_boot_loader_version_block_refused_allowed_and_verified(tmp_path, payloads):
    """The version block at payload offset 240 must hold the header's own
    len, magic and id: what the switch reads back from flash as the
    installed version. Anything else is refused by pack unless asked for,
    and verify says what the switch would do with it."""
    out = tmp_path / "x.img"
    mirrors = "; no signature step for this type; installed on every switch\n"
    again = "a switch with this image on its USB stick installs it again at every start\n"
    short = tmp_path / "short"
    short.write_bytes(bytes(250))
    cases = [  # payload, format, version packed, what pack says (None: nothing)
        (bootloader(tmp_path, 0x2345, 1, "2.0.0.4", name="loader1"), 1, "2.0.0.4", None),
        (bootloader(tmp_path, 0x2345, 2, "2.0.0.4", name="loader2"), 2, "2.0.0.4", None),
        (bootloader(tmp_path, 999, 3, "2.0.0.4", name="loader3"), 3, "2.0.0.4", None),
        # Another version, the flag bit missing, len of another format.
        (bootloader(tmp_path, 0x2345, 1, "2.0.0.3", name="loader4"), 1, "2.0.0.4",
         "(it holds len 0x00002345, magic 0x024D4152, id 0x02000003; "
         "the header len 0x00002345, magic 0x024D4152, id 0x02000004)"),
        (bootloader(tmp_path, 0x2345, 1, "2.0.0.4", name="loader5"), 2, "2.0.0.4",
         "magic 0x024D4152, id"),
        (bootloader(tmp_path, 999, 1, "2.0.0.4", name="loader6"), 3, "2.0.0.4",
         "it holds len 0x000003E7"),
        (short, 1, "0.0.0.0", "the payload of 250 bytes ends before its version block "
                              "(payload bytes 240-255)"),
    ]
    for payload, fmt, version, fault in cases:
        args = ["--type", "bootloader", "--format", fmt, "--version", version, payload]
        result = imgtool("pack", "-o", out, *args)
        case = (fmt, version, fault, result.stderr)
        if fault is None:
            assert result.returncode == 0 and result.stderr == "", case
            verdict = imgtool("verify", "--key", PROD_PUB, out)
            assert verdict.returncode == 0 and verdict.stdout.splitlines()[0].endswith(
                mirrors.rstrip()), (case, verdict.stdout)
            out.unlink()
            continue
        assert result.returncode == 1 and fault in result.stderr, case
        assert "would install the boot loader again at every start " \
               "(--allow-version-block-mismatch packs it anyway)" in result.stderr, case
        assert not list(tmp_path.glob("x.img*")), case
        result = imgtool("pack", "-o", out, "--allow-version-block-mismatch", *args)
        assert result.returncode == 0 and "warning: " in result.stderr and fault in \
            result.stderr, case
        verdict = imgtool("verify", "--key", PROD_PUB, out)
        line = verdict.stdout.splitlines()[0]
        assert verdict.returncode == 1 and line.endswith(again.rstrip()) and fault in line, \
            (case, verdict.stdout)
        assert verdict.stdout.endswith(f"{out}: FAILED\n")
        out.unlink()
    # Only a boot loader has a version block: a kernel's bytes 240-255 are
    # its own.
    result = imgtool("pack", "-o", out, "--type", "kernel", "--format", "1", payloads["boot"])
    assert result.returncode == 0 and result.stderr == ""
