#!/usr/bin/env python3
# SPDX-License-Identifier: AGPL-3.0-or-later
"""Fails when a relative link in the project's Markdown does not resolve, or when the code it
cites is not there.

Usage: scripts/check-links.py [FILE.md ...]     (default: README.md and docs/**/*.md)
       scripts/check-links.py --self-test

Every inline link and image ([text](target), ![alt](target)) and every reference definition
([name]: target) outside code is checked: a relative target must name a file or folder of the
checkout, and an #anchor must name a heading of the file it points into (the same file for a
bare #anchor), with the anchors GitHub gives headings. Links with a scheme (https:, mailto:)
are left alone.

The pages cite code by path and symbol, each in backticks: `dsp/OptoRealtimeDSP.cpp`
`coupleFrame`. A code span that is a path below one of the checkout's own top-level folders
must name a file or folder that exists, and the symbols that follow it (more code spans,
separated by nothing but spaces, commas or "and", wrapping onto the paragraph's next line if
need be) must each be defined in that file: a C++
class, struct, enum, namespace, alias, function, variable or member (a declaration counts, a
call or a mention in a comment does not; `Class::member` also matches a member declared inside
the class), a Python def, class or assignment, a shell function or variable, a CMake function,
option, variable or target, a JSON key. So a renamed file or symbol fails the check instead of
leaving a page wrong. Each fault is printed as FILE:LINE with what is missing.
"""
import contextlib
import functools
import io
import re
import subprocess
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


# ---- Code cited by path and symbol ------------------------------------------------------

CITED_PATH = re.compile(r"^[\w.+-]+(?:/[\w.+-]+)+/?$")
SYMBOL = re.compile(r"^~?[A-Za-z_]\w*(?:::~?[A-Za-z_]\w*)*(?:\(\))?$")
BETWEEN_SYMBOLS = re.compile(r"^\s*(?:,\s*)?(?:and\s+)?$")
CPP_SUFFIXES = {".h", ".hpp", ".hh", ".c", ".cc", ".cpp", ".cxx", ".inl"}
CPP_NOT_A_TYPE = {"return", "throw", "new", "delete", "else", "case", "goto", "co_return", "co_yield",
                  "sizeof", "alignof", "typeid", "operator", "not", "and", "or"}


def top_folders(root):
    """The checkout's own top-level folders: those git tracks files in, or without git every
    folder but the builds' and the hidden ones."""
    try:
        listed = subprocess.run(["git", "-C", str(root), "ls-files", "-z"], capture_output=True, check=True)
        names = {name.split("/")[0] for name in listed.stdout.decode().split("\0") if "/" in name}
        if names:
            return names
    except (OSError, subprocess.CalledProcessError):
        pass
    return {p.name for p in root.iterdir()
            if p.is_dir() and not p.name.startswith("build") and p.name not in (".git", ".cache")}


def paragraphs(text):
    """(line number, text) for each paragraph outside fenced code, its lines joined by spaces so
    that a citation may wrap; a table row, a heading and a list item each start one of their own."""
    lines = []
    for number, line in prose_lines(text):
        starts_block = not line.strip() or line.lstrip().startswith(("|", "#", "- ", "* ")) \
            or re.match(r"^\s*\d+\.\s", line)
        if lines and (starts_block or lines[-1][1].lstrip().startswith(("|", "#"))):
            yield lines
            lines = []
        if line.strip():
            lines.append((number, line))
    if lines:
        yield lines


def citations(line):
    """(path, [symbols], offset) for every code span of a text that is a path, with the symbol
    spans that follow it."""
    spans = list(CODE_SPAN.finditer(line))
    for i, span in enumerate(spans):
        path = span.group(2).strip()
        if not CITED_PATH.match(path):
            continue
        symbols = []
        for before, after in zip(spans[i:], spans[i + 1:]):
            text = after.group(2).strip()
            if not BETWEEN_SYMBOLS.match(line[before.end():after.start()]) or CITED_PATH.match(text) \
                    or not SYMBOL.match(text):
                break
            symbols.append(text)
        yield path, symbols, span.start()


def cpp_code(text):
    """C++ source with its comments and the contents of its string and character literals
    blanked, so that a name in either is not taken for a definition."""
    out, i, n = [], 0, len(text)
    while i < n:
        c = text[i]
        if text.startswith("//", i):
            end = text.find("\n", i)
            i = n if end < 0 else end
        elif text.startswith("/*", i):
            end = text.find("*/", i + 2)
            out.append(" ")
            i = n if end < 0 else end + 2
        elif c == "R" and text.startswith('R"', i) and (i == 0 or not (text[i - 1].isalnum() or text[i - 1] == "_")):
            open_at = text.find("(", i + 2)
            delimiter = text[i + 2:open_at] if open_at >= 0 else ""
            end = text.find(")" + delimiter + '"', open_at + 1) if open_at >= 0 else -1
            out.append('""')
            i = n if end < 0 else end + len(delimiter) + 2
        elif c in "\"'":
            j = i + 1
            while j < n and text[j] != c and text[j] != "\n":
                j += 2 if text[j] == "\\" else 1
            out.append(c + c)
            i = j + 1
        else:
            out.append(c)
            i += 1
    return "".join(out)


def declared_at(code, start):
    """Whether what stands before `start` makes the name there a declaration: a type (a name
    other than a keyword, or the end of a template, pointer or reference)."""
    before = code[:start].rstrip()
    if not before:
        return False
    if before.endswith("->"):
        return False
    if before[-1] in ">*&":
        return True
    word = re.search(r"[A-Za-z_]\w*$", before)
    return bool(word) and word.group(0) not in CPP_NOT_A_TYPE


def cpp_defines(code, name):
    qualified = re.escape(name).replace(r"::", r"\s*::\s*")
    last = re.escape(name.split("::")[-1])
    for pattern in (rf"\b(?:class|struct|union|enum(?:\s+class|\s+struct)?|namespace)\s+(?:\w+\s*::\s*)*{qualified}\b(?!\s*;)",
                    rf"\busing\s+{qualified}\s*=", rf"\btypedef\b[^;]*\b{qualified}\s*;",
                    rf"#\s*define\s+{qualified}\b"):
        if re.search(pattern, code):
            return True
    # A member defined outside its class is qualified: `void Engine::process(`.
    for match in re.finditer(rf"(?<![\w:.])(?:~?\w+\s*::\s*)*~?{qualified}\s*(?:\(|=|\{{|;|\[|:(?!:))", code):
        if declared_at(code, match.start()):
            return True
    for block in re.finditer(r"\benum\b[^{;]*\{([^}]*)\}", code):
        if re.search(rf"(?:^|,)\s*{last}\s*(?:=[^,]*)?(?:,|$)", block.group(1).strip()):
            return "::" not in name or cpp_defines(code, name.rsplit("::", 1)[0])
    if "::" in name:
        owner, member = name.rsplit("::", 1)
        return cpp_defines(code, member) and cpp_defines(code, owner)
    return False


def other_defines(path, text, name):
    plain = re.escape(name)
    if path.suffix == ".py":
        patterns = [rf"^\s*(?:async\s+)?def\s+{plain}\b", rf"^\s*class\s+{plain}\b", rf"^\s*{plain}\s*(?::[^=\n]*)?=(?!=)"]
    elif path.suffix in (".sh", ".bash") or text.startswith("#!") and "sh" in text.split("\n", 1)[0]:
        patterns = [rf"^\s*(?:function\s+)?{plain}\s*\(\s*\)", rf"^\s*(?:export\s+|local\s+|readonly\s+|declare\s+\S+\s+)?{plain}="]
    elif path.suffix == ".cmake" or path.name == "CMakeLists.txt":
        patterns = [rf"(?i)\b(?:function|macro|option|set|add_library|add_executable|add_custom_target)\s*\(\s*{plain}\b"]
    elif path.suffix == ".json":
        patterns = [rf'"{plain}"\s*:', rf'"name"\s*:\s*"{plain}"']
    else:
        patterns = [rf"(?<![\w-]){plain}(?![\w-])"]
    return any(re.search(pattern, text, re.MULTILINE) for pattern in patterns)


@functools.lru_cache(maxsize=None)
def source_of(path):
    text = path.read_text(encoding="utf-8", errors="replace")
    return cpp_code(text) if path.suffix in CPP_SUFFIXES else text


def citation_problems(path_text, symbols, root, folders):
    """What is wrong with one cited path and its symbols, one text per fault."""
    if path_text.split("/")[0] not in folders:
        return []
    path = root / path_text
    if not path.exists():
        return [f"`{path_text}` names no file or folder of the checkout"]
    faults = []
    for symbol in symbols:
        name = symbol.removesuffix("()")
        if path.is_dir():
            faults.append(f"`{symbol}` is cited in `{path_text}`, which is a folder")
            continue
        code = source_of(path)
        defined = cpp_defines(code, name) if path.suffix in CPP_SUFFIXES else other_defines(path, code, name)
        if not defined:
            faults.append(f"`{symbol}` is not defined in `{path_text}`")
    return faults


def check(files, root):
    """Prints every broken link and every fault in the cited code; returns how many there were."""
    broken = 0
    folders = top_folders(root)
    for file in files:
        for number, line in prose_lines(file.read_text(encoding="utf-8")):
            for target in targets(line):
                reason = problem(file, target, root)
                if reason:
                    print(f"{file.relative_to(root)}:{number}: broken link ({target}): {reason}",
                          file=sys.stderr)
                    broken += 1
        for lines in paragraphs(file.read_text(encoding="utf-8")):
            text = " ".join(line.strip() for _, line in lines)
            starts = [sum(len(line.strip()) + 1 for _, line in lines[:i]) for i in range(len(lines))]
            for path_text, symbols, offset in citations(text):
                number = lines[max(i for i, start in enumerate(starts) if start <= offset)][0]
                for fault in citation_problems(path_text, symbols, root, folders):
                    print(f"{file.relative_to(root)}:{number}: cited code: {fault}", file=sys.stderr)
                    broken += 1
    return broken


def self_test():
    """The checker on a small tree with good and broken links and cited code of each kind."""
    with tempfile.TemporaryDirectory() as folder:
        root = Path(folder).resolve()
        for name in ("docs", "dsp", "scripts"):
            (root / name).mkdir()
        (root / "docs/a.png").write_bytes(b"")
        (root / "docs/page.md").write_text("# The page\n\n## Two `words`: here\n\n## Two `words`: here\n")
        (root / "dsp/Engine.h").write_text(
            "#pragma once\n// coupleFrame is only mentioned here\nnamespace demo\n{\n"
            "enum class Mode\n{\n    Plain,\n    Fancy = 2\n};\nclass Engine\n{\npublic:\n"
            "    void process(const float* in) noexcept;\n    static constexpr int ringLength = 281;\n"
            "private:\n    struct Stretch;\n    bool active = false;\n};\nusing Sample = double;\n}\n")
        (root / "dsp/Engine.cpp").write_text(
            '#include "dsp/Engine.h"\nnamespace demo\n{\nconst char* text = "frameGain(x)";\n'
            "struct Engine::Stretch\n{\n    int length;\n};\n"
            "void Engine::process(const float* in) noexcept\n{\n    if (active)\n        helper(in);\n}\n}\n")
        (root / "scripts/tool.py").write_text("def main():\n    pass\n\n\nLIMIT = 3\n")
        (root / "README.md").write_text(
            "# Top\n\n![good](docs/a.png) ![bad](docs/b.png)\n"
            "[good](docs/page.md#two-words-here-1) [bad](docs/page.md#two-words-there)\n"
            "[good](#top) [bad](#bottom) [external](https://example.org/x) `[code](nowhere.md)`\n"
            "```\n[fenced](nowhere.md)\n```\n[good]: docs/ \n[bad]: docs/missing.md\n"
            "`dsp/Engine.h` `Engine`, `Engine::process`, `ringLength`, `Sample` and `Mode::Fancy`\n"
            "`dsp/Engine.cpp` `Engine::Stretch` `Engine::process()` `process`; `scripts/tool.py` `main`, `LIMIT`\n"
            "`PREFIX/lib/vst3` `anything`, `dsp/Engine.h` (`notCited`), `docs/` `dsp/Engine.h` `--flag`\n"
            "`dsp/Missing.cpp` `Engine`\n"
            "`dsp/Engine.h` `coupleFrame`\n"
            "`dsp/Engine.cpp` `helper`, `frameGain`\n"
            "`scripts/tool.py` `main` and `run`\n\n"
            "A citation may wrap: `dsp/Engine.cpp` `Engine::process` and\n`wrapped`.\n\n"
            "| `dsp/Engine.h` |\n| `notItsSymbol` |\n")
        report = io.StringIO()
        with contextlib.redirect_stderr(report):
            check([root / "README.md"], root)
    found = []
    for line in report.getvalue().splitlines():
        where, what = line.split(": ", 1)
        found.append(where + " " + (what.split("`")[1] if "cited code" in what else what.split("(")[1].split(")")[0]))
    expected = ["README.md:3 docs/b.png", "README.md:4 docs/page.md#two-words-there", "README.md:5 #bottom",
                "README.md:10 docs/missing.md", "README.md:14 dsp/Missing.cpp", "README.md:15 coupleFrame",
                "README.md:16 helper", "README.md:16 frameGain", "README.md:17 run", "README.md:19 wrapped"]
    if found != expected:
        sys.exit(f"check-links self-test: reported {found}, where the faults are {expected}")
    print(f"check-links self-test: the {len(expected)} broken links and missing files and symbols named, "
          "none of the good ones")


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
        sys.exit(f"{broken} fault(s) in the Markdown's links and cited code: mend the page or the file it names")
    print(f"Links: every relative link and every cited file and symbol in {len(files)} Markdown files resolves")


if __name__ == "__main__":
    main()
