"""A stand-in for the host storage-management service "QLSvc": its program
directory (program file, version record, message library), its entry in the
agent's service table, and its Unix socket served by a thread.

The peer speaks the line protocol of the agent's SAN plugin: every request
and record is one URL-encoded line ("k=v&k2=v2"); a reply is the result
code, one line per record and an empty line.  The first request of a
connection opens an interface.  Disks are kept across calls; tests choose
the interface version ("newer" for the newer interface), script result
codes per method, make methods hang, and read the request log."""
import os
import socket
import threading
import urllib.parse

from agent_support import HKLM, REG_SZ, write_values

SERVICE_KEY = HKLM + "/SYSTEM/CurrentControlSet/Services/QLSvc"
CLASS_NOT_REGISTERED = 0x80040154


def encode(record):
    return "&".join("{}={}".format(urllib.parse.quote_plus(str(k)), urllib.parse.quote_plus(str(v)))
                    for k, v in record.items())


def decode(line):
    return dict(urllib.parse.parse_qsl(line, keep_blank_values=True))


class QlsvcPeer:
    def __init__(self, directory, store, version=5, product="2.1.0.585", special="QL 7.2 (build 88)",
                 messages="0x80040202 = No such virtual disk.\n"):
        self.dir = directory
        self.version = version          # 2..8 (or any number), or "newer"
        self.codes = {}                 # method -> result code
        self.hang = set()               # methods (or "*") that never answer
        self.log = []                   # every request, decoded
        self.disks = []
        self.next_port = 2
        self.sysinfo = {"Clustered": "1", "ClusterName": "clu1", "FileVersionMS": str((6 << 16) | 2),
                        "FileVersionLS": str((1 << 16) | 3), "Node.0.Name": "node-a",
                        "Node.0.MPIO": "1", "Node.0.DriveMask": "12", "Node.1.Name": "node-b",
                        "Node.1.MPIO": "0", "Node.1.DriveMask": "0", "Group.0.Name": "grp",
                        "Group.0.Active": "1"}
        directory.mkdir(parents=True, exist_ok=True)
        (directory / "QLSvc").write_text("#!/bin/sh\n")
        self.set_product(product, special)
        if messages is not None:
            (directory / "QuilletRes.msg").write_text(messages)
        write_values(store, SERVICE_KEY, [("ImagePath", REG_SZ, '"{}"'.format(directory / "QLSvc"))])
        self._stop = threading.Event()
        # Bound through the directory's descriptor: test paths may be longer
        # than a socket address holds.
        self._dirfd = os.open(str(directory), os.O_PATH)
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.bind("/proc/self/fd/{}/QLSvc.sock".format(self._dirfd))
        self.sock.listen(16)
        self.sock.settimeout(0.2)
        self._threads = []
        self._accepter = threading.Thread(target=self._accept, daemon=True)
        self._accepter.start()

    def set_product(self, product, special="QL 7.2 (build 88)"):
        (self.dir / "QLSvc.version").write_text(
            encode({"ProductVersion": product, "SpecialBuild": special}) + "\n")

    def close(self):
        self._stop.set()
        self._accepter.join()
        for t in self._threads:
            t.join()
        self.sock.close()
        os.close(self._dirfd)

    def methods(self):
        return [r.get("method") or "open " + r.get("interface", "?") for r in self.log]

    # ---- serving ----------------------------------------------------------------

    def _accept(self):
        while not self._stop.is_set():
            try:
                conn, _ = self.sock.accept()
            except socket.timeout:
                continue
            t = threading.Thread(target=self._serve, args=(conn,), daemon=True)
            self._threads.append(t)
            t.start()

    def _serve(self, conn):
        conn.settimeout(0.2)
        buffer = b""
        interface = None
        with conn:
            while not self._stop.is_set():
                if b"\n" not in buffer:
                    try:
                        chunk = conn.recv(65536)
                    except socket.timeout:
                        continue
                    if not chunk:
                        return
                    buffer += chunk
                    continue
                line, buffer = buffer.split(b"\n", 1)
                request = decode(line.decode())
                self.log.append(request)
                name = request.get("method") or request.get("interface")
                if name in self.hang or "*" in self.hang:
                    self._stop.wait()
                    return
                if interface is None:
                    code, records = self._open(request)
                    if code == 0:
                        interface = request["interface"]
                else:
                    code, records = self._call(request)
                reply = "{}\n".format(code) + "".join(encode(r) + "\n" for r in records) + "\n"
                conn.sendall(reply.encode())

    def _open(self, request):
        name = request.get("interface")
        if name in self.codes:
            return self.codes[name], []
        if name == "IPluginSANSupport":
            return (0 if self.version == "newer" else CLASS_NOT_REGISTERED), []
        if name == "IQuilletInterfaceVersion":
            return 0, []
        if name == "IVirtualDisk" and str(self.version) == request.get("version"):
            return 0, []
        return CLASS_NOT_REGISTERED, []

    def _layout(self):
        if self.version == "newer":
            return True, False
        return int(self.version) >= 3, int(self.version) <= 4

    def _size_of(self, request):
        if "Size" in request:
            return int(request["Size"])
        return (int(request["SizeHigh"]) << 32) | int(request["SizeLow"])

    def _disk_record(self, disk):
        filer_name, split = self._layout()
        r = {"Type": disk["Type"], "UncPath": disk["UncPath"], "FilerPath": "/vol/" + disk["UncPath"][-2:],
             "SerialNumber": disk["Serial"], "Snapshot": "0", "SnapPath": "", "Shared": disk["Shared"],
             "MirrorSource": "0", "ScsiPort": str(disk["ScsiPort"]), "Bus": "0", "TargetId": "1",
             "Lun": str(disk["ScsiPort"] + 10), "ReadOnly": "0"}
        if filer_name:
            r["FilerName"] = "filer1"
        if split:
            r["SizeHigh"], r["SizeLow"] = str(disk["Size"] >> 32), str(disk["Size"] & 0xffffffff)
        else:
            r["Size"] = str(disk["Size"])
        for i, m in enumerate(disk["Mounts"]):
            r["Mount.{}".format(i)] = m
        return r

    def _find(self, unc):
        return next((d for d in self.disks if d["UncPath"] == unc), None)

    def _call(self, request):
        method = request.get("method")
        if method in self.codes:
            return self.codes[method], []
        if method == "GetIVirtualDiskInterfaceVersion":
            return 0, [{"version": self.version}]
        if method == "EnumVirtualDisks":
            return 0, [self._disk_record(d) for d in self.disks]
        if method == "GetInitiatorData":
            disk = next((d for d in self.disks if str(d["ScsiPort"]) == request.get("ScsiPort")), None)
            if disk is None:
                return 0x80040203, []
            return 0, [{"Type": disk["InitiatorType"], "PortName": disk["PortName"]}]
        if method == "CreateVirtualDisk":
            disk = {"Type": request["Type"], "UncPath": request["UncPath"], "Size": self._size_of(request),
                    "Shared": request["Shared"], "Mounts": [request["DriveLetter"]],
                    "ScsiPort": self.next_port, "Serial": "SN{}".format(self.next_port),
                    "InitiatorType": request.get("Group.0.Port.0.Type", "0"),
                    "PortName": request.get("Group.0.Port.0.Name", "")}
            self.next_port += 1
            self.disks.append(disk)
            return 0, [self._disk_record(disk)]
        if method == "DeleteVirtualDisk":
            disk = self._find(request.get("UncPath"))
            if disk is None:
                return 0x80040202, []
            self.disks.remove(disk)
            return 0, []
        if method == "ExpandVirtualDisk":
            disk = self._find(request.get("UncPath"))
            if disk is None:
                return 0x80040202, []
            disk["Size"] = self._size_of(request)
            return 0, [self._disk_record(disk)]
        if method == "GetVirtualDiskSystemInfo":
            return 0, [self.sysinfo]
        return 0x80004001, []
