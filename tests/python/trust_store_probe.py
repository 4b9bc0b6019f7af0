"""One TLS query against a machine's trust store of our making; run by test_trust_store.py as
root inside a private mount namespace (``unshare --mount --propagation private``), so that
nothing it mounts is seen outside.

    trust_store_probe.py JOB    # JOB: JSON {"host", "port", "verify", "stash", "mounts"}

It hides every trust store of the system behind an empty tmpfs over /etc (the rest of /etc,
bound at ``stash``, stays reachable through symbolic links, so that the dynamic loader and the
interpreter find what they read there), bind-mounts each ``[source, target]`` of ``mounts``
(a CA file, or a hashed directory of CA certificates), then connects with TLS on and no CA
file or directory of its own and runs one query. It prints one JSON line: ``{"rows": N}``, or
``{"error": CLASS, "text": MESSAGE}`` for the error the client raised.
"""

import json
import os
import subprocess
import sys

# What the tmpfs hides of /etc: where the systems keep their trust stores.
HIDDEN = ("ssl", "pki")


def mount(*args: str) -> None:
    subprocess.run(["mount", *args], check=True)


def hide_trust_stores(stash: str) -> None:
    mount("--rbind", "/etc", stash)
    mount("-t", "tmpfs", "-o", "mode=755", "tmpfs", "/etc")
    for name in os.listdir(stash):
        if name not in HIDDEN:
            os.symlink(os.path.join(stash, name), os.path.join("/etc", name))


def bind(source: str, target: str) -> None:
    os.makedirs(os.path.dirname(target), exist_ok=True)
    if os.path.isdir(source):
        os.makedirs(target, exist_ok=True)
    else:
        open(target, "a").close()
    mount("--bind", source, target)


def main() -> None:
    job = json.loads(sys.argv[1])
    hide_trust_stores(job["stash"])
    for source, target in job["mounts"]:
        bind(source, target)

    import quorixproto

    client = quorixproto.QuorixProtoClient(job["host"], job["port"])
    client.set_tls(True)
    client.set_tls_verify(job["verify"])
    client.set_timeout(30.0)
    try:
        with client:
            result = client.query("q")
    except quorixproto.QuorixError as error:
        print(json.dumps({"error": type(error).__name__, "text": str(error)}))
        return
    print(json.dumps({"rows": len(result["data"]["n"])}))


if __name__ == "__main__":
    main()
