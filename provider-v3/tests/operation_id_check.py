"""Independent reference for operation ids: one "provider digest seconds"
line in, the id out."""
import hashlib
import sys

for line in sys.stdin.read().splitlines():
    provider, digest, seconds = line.split(" ")
    seconds = max(int(seconds), 0)
    material = "{}:{}:{}".format(provider, digest, seconds).encode()
    print("operation_" + hashlib.sha256(material).hexdigest()[:24])
