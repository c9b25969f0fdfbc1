#!/usr/bin/python3
"""The manifest of a release folder: written from the packages release.sh
made, and checked against the files.

  release_manifest.py write OUTDIR --server-url URL --probe-domain DOMAIN
      --version V --commit C  FILE=TITLE|SYSTEM|ARCHITECTURE|README ...
  release_manifest.py check OUTDIR --server-url URL --probe-domain DOMAIN

`write` makes OUTDIR/manifest.json (per file its system, architecture,
version, size, SHA-256, the server URL and probe domain compiled in, the
commit, and the steps to start it, taken from the "如何运行" section of the
package's README) and OUTDIR/SHA256SUMS. `check` reads them back and
compares them with the files; it prints what differs and exits 1.
"""

import argparse
import hashlib
import json
import os
import re
import sys

SYSTEMS = ("windows", "macos", "linux")


def sha256_of(path):
    digest = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 16), b""):
            digest.update(block)
    return digest.hexdigest()


def start_steps(readme_path):
    """The numbered steps of the README's "如何运行" section: each a sentence,
    and the commands indented under it."""
    with open(readme_path, encoding="utf-8") as f:
        lines = f.read().split("\n")
    steps = []
    inside = False
    i = 0
    while i < len(lines):
        line = lines[i]
        underline = i + 1 < len(lines) and re.fullmatch(r"[-=]{3,}", lines[i + 1].strip() or "x")
        if underline:
            if inside:
                break
            inside = line.strip() == "如何运行"
            i += 2
            continue
        if inside:
            numbered = re.match(r"^(\d+)[.、]\s*(.*)$", line)
            if numbered:
                steps.append({"text": numbered.group(2).strip(), "commands": []})
            elif steps and line.strip():
                indent = len(line) - len(line.lstrip(" "))
                if indent >= 6:
                    steps[-1]["commands"].append(line.strip())
                elif indent >= 2:
                    steps[-1]["text"] += line.strip()
                else:
                    break  # a paragraph after the steps
        i += 1
    return steps


def write(args):
    files = []
    for entry in args.entries:
        name, _, rest = entry.partition("=")
        title, system, architecture, readme = rest.split("|")
        if system not in SYSTEMS:
            sys.exit(f"release_manifest: {name}: system {system} is not one of {SYSTEMS}")
        path = os.path.join(args.outdir, name)
        steps = start_steps(readme)
        if not 3 <= len(steps) <= 5:
            sys.exit(f"release_manifest: {readme}: found {len(steps)} steps under 如何运行, "
                     "expected 3 to 5 numbered ones")
        files.append({
            "file": name, "title": title, "system": system, "architecture": architecture,
            "version": args.version, "size": os.path.getsize(path), "sha256": sha256_of(path),
            "server_url": args.server_url, "probe_domain": args.probe_domain,
            "commit": args.commit, "steps": steps,
        })
    manifest = {"server_url": args.server_url, "probe_domain": args.probe_domain,
                "version": args.version, "commit": args.commit, "files": files}
    # Each file is replaced whole, so that a server reading the folder meanwhile
    # sees the old one or the new one.
    sums = os.path.join(args.outdir, "SHA256SUMS")
    with open(sums + ".tmp", "w", encoding="utf-8") as f:
        for item in files:
            f.write(f"{item['sha256']}  {item['file']}\n")
    os.replace(sums + ".tmp", sums)
    path = os.path.join(args.outdir, "manifest.json")
    with open(path + ".tmp", "w", encoding="utf-8") as f:
        json.dump(manifest, f, ensure_ascii=False, indent=2)
        f.write("\n")
    os.replace(path + ".tmp", path)


def check(args):
    problems = []
    with open(os.path.join(args.outdir, "manifest.json"), encoding="utf-8") as f:
        manifest = json.load(f)
    for key, want in (("server_url", args.server_url), ("probe_domain", args.probe_domain)):
        if manifest.get(key) != want:
            problems.append(f"manifest {key} is {manifest.get(key)!r}, not {want!r}")
    sums = {}
    with open(os.path.join(args.outdir, "SHA256SUMS"), encoding="utf-8") as f:
        for line in f:
            sha, name = line.rstrip("\n").split("  ", 1)
            sums[name] = sha
    names = set()
    for item in manifest.get("files", []):
        name = item.get("file", "")
        names.add(name)
        path = os.path.join(args.outdir, name)
        for key in ("title", "system", "architecture", "version", "commit"):
            if not item.get(key):
                problems.append(f"{name}: no {key}")
        if item.get("system") not in SYSTEMS:
            problems.append(f"{name}: system {item.get('system')!r}")
        for key, want in (("server_url", args.server_url), ("probe_domain", args.probe_domain),
                          ("version", manifest.get("version")),
                          ("commit", manifest.get("commit"))):
            if item.get(key) != want:
                problems.append(f"{name}: {key} is {item.get(key)!r}, not {want!r}")
        if "/" in name or name.startswith(".") or not os.path.isfile(path) or os.path.islink(path):
            problems.append(f"{name}: not a file of the folder itself")
            continue
        if item.get("size") != os.path.getsize(path):
            problems.append(f"{name}: size {item.get('size')} in the manifest, "
                            f"{os.path.getsize(path)} on disk")
        sha = sha256_of(path)
        if item.get("sha256") != sha:
            problems.append(f"{name}: SHA-256 {item.get('sha256')} in the manifest, {sha} on disk")
        if sums.get(name) != sha:
            problems.append(f"{name}: SHA256SUMS says {sums.get(name)}, the file is {sha}")
        if len(item.get("steps", [])) < 3:
            problems.append(f"{name}: fewer than three steps")
    if set(sums) != names:
        problems.append(f"SHA256SUMS lists {sorted(sums)}, the manifest {sorted(names)}")
    for problem in problems:
        print("release: manifest: " + problem, file=sys.stderr)
    if problems:
        sys.exit(1)
    print(f"release: manifest checked: {len(names)} files, SHA256SUMS agrees")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("command", choices=("write", "check"))
    parser.add_argument("outdir")
    parser.add_argument("--server-url", required=True)
    parser.add_argument("--probe-domain", required=True)
    parser.add_argument("--version")
    parser.add_argument("--commit")
    parser.add_argument("entries", nargs="*")
    args = parser.parse_intermixed_args()
    write(args) if args.command == "write" else check(args)


if __name__ == "__main__":
    main()
