"""Writes the archives of the installer variants the tests run: each holds
an agentsetup.sh for one case, or is damaged or unsafe in one way.
usage: make_zips.py OUTPUT_DIR"""
import os
import sys
import zipfile

ECHO = """#!/bin/sh
printf 'dir=%s\\n' "$(pwd)"
for arg in "$@"; do printf 'arg=[%s]\\n' "$arg"; done
printf 'members=%s\\n' "$(ls -A | tr '\\n' ' ')"
"""

# Leaves a tree behind, with links out of the temporary directory that the
# clean-up must remove without following.
LEAVES = """#!/bin/sh
set -e
mkdir -p deep/er/still locked
echo data > deep/er/still/file
ln -s "$OUTSIDE" link-to-file
ln -s "$(dirname "$OUTSIDE")" link-to-dir
ln -s "$(dirname "$OUTSIDE")" deep/er/link-to-dir
touch locked/inside
chmod 000 locked
echo left
"""

# Waits for an interrupt, as a setup that asks a question would.
WAITS = """#!/bin/sh
trap 'echo interrupted; exit 7' INT
echo $$ > "$PIDFILE.tmp" && mv "$PIDFILE.tmp" "$PIDFILE"
i=0
while [ $i -lt 300 ]; do sleep 0.1; i=$((i + 1)); done
"""

SCRIPTS = {
    "waits": WAITS,
    "echo": ECHO,
    "exit3": "#!/bin/sh\necho about to fail\nexit 3\n",
    "killed": "#!/bin/sh\nkill -TERM $$\nsleep 5\n",
    "leaves": LEAVES,
}

RAN = "#!/bin/sh\necho RAN\n"


def write(path, members, method=zipfile.ZIP_DEFLATED):
    with zipfile.ZipFile(path, "w", method) as z:
        for name, data in members:
            info = zipfile.ZipInfo("placeholder")
            info.filename = name  # as given: no clean-up of unsafe names
            info.compress_type = method
            z.writestr(info, data)


def bad_crc(path):
    # A stored member whose data no longer matches its CRC.
    payload = b"payload " * 512
    write(path, [("agentsetup.sh", RAN), ("payload.bin", payload)], zipfile.ZIP_STORED)
    data = bytearray(open(path, "rb").read())
    at = data.find(payload)
    data[at + 100] ^= 0xFF
    open(path, "wb").write(bytes(data))


def corrupt(path):
    write(path, [("agentsetup.sh", RAN)])
    data = bytearray(open(path, "rb").read())
    end = data.rfind(b"PK\x05\x06")
    data[end + 16:end + 20] = b"\xff\xff\xff\x7f"  # central directory offset
    open(path, "wb").write(bytes(data))


def main(out):
    os.makedirs(out, exist_ok=True)
    for name, script in SCRIPTS.items():
        write(os.path.join(out, name + ".zip"),
              [("agentsetup.sh", script), ("data.bin", bytes(range(256)) * 64)])
    unsafe = {"dotdot": "../evil", "slash": "sub/file", "empty": "", "dot": ".",
              "parent": ".."}
    for name, member in unsafe.items():
        write(os.path.join(out, "unsafe_" + name + ".zip"),
              [("agentsetup.sh", RAN), (member, "x")])
    write(os.path.join(out, "duplicate.zip"), [("agentsetup.sh", RAN), ("agentsetup.sh", RAN)])
    write(os.path.join(out, "noscript.zip"), [("other.txt", "x")])
    write(os.path.join(out, "big.zip"), [("agentsetup.sh", RAN), ("big.bin", os.urandom(2 << 20))],
          zipfile.ZIP_STORED)
    bad_crc(os.path.join(out, "badcrc.zip"))
    corrupt(os.path.join(out, "corrupt.zip"))


if __name__ == "__main__":
    main(sys.argv[1])
