#!/usr/bin/env python3
"""A small FUSE file system whose listings an ordinary disk does not give.

    odd_fs.py MOUNTPOINT

Every file holds 20000 bytes of its own and has one link. The folders:

    eio/   a.txt, b.txt, c.txt: b.txt is listed, but looking at it fails
           with EIO until a file named .heal is created in the folder
    long/  a.txt, c.txt and a name of 304 bytes ending in .txt
    ino/   a.txt, b.txt, c.txt, all under inode number 42, as some FUSE
           file systems give every file one number
    ino0/  the same, each with a link count of 0, as some of them say
    torn/  a.txt: its first write stores up to 2048 bytes, then fails the
           whole call with ENOSPC, as a full ntfs-3g volume does; later
           writes work

Runs in the foreground until unmounted.
"""
import errno
import stat
import sys
import time

try:
    import fusepy as fuse  # Debian's name for it
except ImportError:
    import fuse

SIZE = 20000
LONG_NAME = "n" * 300 + ".txt"
FOLDERS = {
    "eio": ["a.txt", "b.txt", "c.txt"],
    "long": ["a.txt", LONG_NAME, "c.txt"],
    "ino": ["a.txt", "b.txt", "c.txt"],
    "ino0": ["a.txt", "b.txt", "c.txt"],
    "torn": ["a.txt"],
}


def content(folder, name):
    seed = (folder + "/" + name).encode()
    return bytearray((seed * (SIZE // len(seed) + 1))[:SIZE])


class OddFs(fuse.Operations):
    use_ns = True

    def __init__(self):
        self.files = {}
        self.numbers = {}
        for folder, names in FOLDERS.items():
            for name in names:
                path = "/%s/%s" % (folder, name)
                self.files[path] = content(folder, name)
                self.numbers[path] = 42 if folder.startswith("ino") else 100 + len(self.numbers)
        self.healed = False
        self.torn = False
        self.now = time.time_ns()

    def _times(self):
        return {"st_atime": self.now, "st_mtime": self.now, "st_ctime": self.now}

    def getattr(self, path, fh=None):
        if path == "/" or path[1:] in FOLDERS:
            number = 1 if path == "/" else 2 + list(FOLDERS).index(path[1:])
            return dict(st_mode=stat.S_IFDIR | 0o755, st_nlink=2, st_ino=number, **self._times())
        if path == "/eio/b.txt" and not self.healed:
            raise fuse.FuseOSError(errno.EIO)
        data = self.files.get(path)
        if data is None:
            raise fuse.FuseOSError(errno.ENOENT)
        links = 0 if path.startswith("/ino0/") else 1
        return dict(st_mode=stat.S_IFREG | 0o644, st_nlink=links, st_ino=self.numbers[path], st_size=len(data),
                    st_blocks=(len(data) + 511) // 512, **self._times())

    def readdir(self, path, fh):
        names = FOLDERS.get(path[1:]) if path != "/" else list(FOLDERS)
        if names is None:
            raise fuse.FuseOSError(errno.ENOTDIR)
        return [".", ".."] + names

    def create(self, path, mode, fi=None):
        if path == "/eio/.heal":
            self.healed = True
            self.files[path] = bytearray()
            self.numbers[path] = 99
            FOLDERS["eio"].append(".heal")
            return 0
        raise fuse.FuseOSError(errno.EROFS)

    def open(self, path, flags):
        if path not in self.files:
            raise fuse.FuseOSError(errno.ENOENT)
        return 0

    def read(self, path, size, offset, fh):
        return bytes(self.files[path][offset:offset + size])

    def write(self, path, data, offset, fh):
        file = self.files[path]
        if offset + len(data) > len(file):
            raise fuse.FuseOSError(errno.EFBIG)
        if path.startswith("/torn/") and not self.torn:
            self.torn = True
            stored = min(len(data), 2048)
            file[offset:offset + stored] = data[:stored]
            raise fuse.FuseOSError(errno.ENOSPC)
        file[offset:offset + len(data)] = data
        return len(data)

    def truncate(self, path, length, fh=None):
        raise fuse.FuseOSError(errno.EPERM)

    def fsync(self, path, datasync, fh):
        return 0

    def flush(self, path, fh):
        return 0

    def release(self, path, fh):
        return 0


if __name__ == "__main__":
    # No caching in the kernel: every look reaches this process.
    fuse.FUSE(OddFs(), sys.argv[1], foreground=True, nothreads=True, use_ino=True,
              attr_timeout=0, entry_timeout=0, negative_timeout=0)
