#!/usr/bin/env python3
# SPDX-License-Identifier: AGPL-3.0-or-later
"""Fails when a relative link in the project's Markdown does not resolve.

Usage: scripts/check-links.py [FILE.md ...]     (default: README.md and docs/**/*.md)
       scripts/check-links.py --self-test

Every inline link and image ([text](target), ![alt](target)) and every reference definition
([name]: target) outside code is checked: a relative target must name a file or folder of the
checkout, and an #anchor must name a heading of the file it points into (the same file for a
bare #anchor), with the anchors GitHub gives headings. Links with a scheme (https:, mailto:)
are left alone. Each broken link is printed as FILE:LINE with the link and what is missing.
"""
import contextlib
import io
import re
import sys
import tempfile
from pathlib import Path
from urllib.parse import unquote

INLINE = re.compile(r"!?\[(?:[^\[\]]|\[[^\[\]]*\])*\]\(\s*(<[^>]*>|[^\s()]*(?:\([^\s()]*\)[^\s()]*)*)(?:\s+[\"'(][^)]*)?\)")
REFERENCE = re.compile(r"^\s{0,3}\[[^\]]+\]:\s*(<[^>]*>|\S+)")
HEADING = re.compile(r"^\s{0,3}(#{1,6})\s+(.*?)\s*#*\s*$")
FENCE = re.compile(r"^\s{0,3}(```|~~~)")
CODE_SPAN = re.compile(r"(`+)(.+?)\1")
SCHEME = re.compile(r"^[a-zA-Z][a-zA-Z0-9+.-]*:")


def prose_lines(text):
    """(line number, line) outside fenced code blocks."""
    fence = None
    for number, line in enumerate(text.splitlines(), 1):
        match = FENCE.match(line)
        if match:
            if fence is None:
                fence = match.group(1)
            elif match.group(1) == fence:
                fence = None
            continue
        if fence is None:
            yield number, line


def slug(heading):
    """The anchor GitHub gives a heading: its text without markup, lower case, punctuation
    dropped and spaces turned into hyphens."""
    text = CODE_SPAN.sub(lambda m: m.group(2), heading)
    text = re.sub(r"!?\[([^\]]*)\]\([^)]*\)", r"\1", text)
    text = re.sub(r"[*~]|(?<!\w)_|_(?!\w)", "", text)
    text = re.sub(r"<[^>]+>", "", text)
    return re.sub(r"[^\w\- ]", "", text.strip().lower()).replace(" ", "-")


def anchors(path, cache={}):
    """Every heading anchor of a Markdown file, with GitHub's -1, -2 for repeated headings."""
    if path not in cache:
        found, seen = set(), {}
        for _, line in prose_lines(path.read_text(encoding="utf-8")):
            match = HEADING.match(line)
            if match:
                base = slug(match.group(2))
                count = seen.get(base, 0)
                seen[base] = count + 1
                found.add(base if count == 0 else f"{base}-{count}")
        cache[path] = found
    return cache[path]


def targets(line):
    line = CODE_SPAN.sub("", line)
    for match in INLINE.finditer(line):
        yield match.group(1)
    match = REFERENCE.match(line)
    if match:
        yield match.group(1)


def problem(source, target, root):
    """What is wrong with one link target, or None."""
    target = target.strip("<>")
    if not target or SCHEME.match(target):
        return None
    path_part, _, anchor = target.partition("#")
    if path_part.startswith("/"):
        return "an absolute path: links are relative to the file"
    path = (source.parent / unquote(path_part)).resolve() if path_part else source.resolve()
    if not path.exists():
        return f"no file or folder {path.relative_to(root) if path.is_relative_to(root) else path}"
    if not path.is_relative_to(root):
        return "outside the checkout"
    if anchor:
        if path.suffix != ".md" or path.is_dir():
            return f"an anchor into {path.relative_to(root)}, which is not a Markdown file"
        if unquote(anchor).lower() not in anchors(path):
            return f"no heading with the anchor #{anchor} in {path.relative_to(root)}"
    return None


def check(files, root):
    """Prints every broken link; returns how many there were."""
    broken = 0
    for file in files:
        for number, line in prose_lines(file.read_text(encoding="utf-8")):
            for target in targets(line):
                reason = problem(file, target, root)
                if reason:
                    print(f"{file.relative_to(root)}:{number}: broken link ({target}): {reason}",
                          file=sys.stderr)
                    broken += 1
    return broken


def self_test():
    """The checker on a small tree with one good and one broken link of each kind."""
    with tempfile.TemporaryDirectory() as folder:
        root = Path(folder).resolve()
        (root / "docs").mkdir()
        (root / "docs/a.png").write_bytes(b"")
        (root / "docs/page.md").write_text("# The page\n\n## Two `words`: here\n\n## Two `words`: here\n")
        (root / "README.md").write_text(
            "# Top\n\n![good](docs/a.png) ![bad](docs/b.png)\n"
            "[good](docs/page.md#two-words-here-1) [bad](docs/page.md#two-words-there)\n"
            "[good](#top) [bad](#bottom) [external](https://example.org/x) `[code](nowhere.md)`\n"
            "```\n[fenced](nowhere.md)\n```\n[good]: docs/ \n[bad]: docs/missing.md\n")
        report = io.StringIO()
        with contextlib.redirect_stderr(report):
            check([root / "README.md"], root)
    found = [line.split(" broken link ")[0] + " " + line.split("(")[1].split(")")[0]
             for line in report.getvalue().splitlines()]
    expected = ["README.md:3: docs/b.png", "README.md:4: docs/page.md#two-words-there",
                "README.md:5: #bottom", "README.md:10: docs/missing.md"]
    if found != expected:
        sys.exit(f"check-links self-test: reported {found}, where the broken links are {expected}")
    print("check-links self-test: the 4 broken links named, none of the good ones")


def main():
    root = Path(__file__).resolve().parent.parent
    if sys.argv[1:] == ["--self-test"]:
        self_test()
        return
    if sys.argv[1:]:
        files = [Path(name).resolve() for name in sys.argv[1:]]
    else:
        files = [root / "README.md", *sorted((root / "docs").glob("**/*.md"))]
    broken = check(files, root)
    if broken:
        sys.exit(f"{broken} broken link(s) in the Markdown: mend the link or the file it names")
    print(f"Links: every relative link in {len(files)} Markdown files resolves")


if __name__ == "__main__":
    main()
